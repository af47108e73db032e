"""PNG plots of a run, without a display (matplotlib's Agg backend).

    mhd-plot slice RUN [-f FIELD] [-s SNAPSHOT] [--plane z] [--index K | --at COORD] [-o OUT.png]
    mhd-plot series RUN [-o OUT.png]

`slice` draws one plane of an evolved field (rho, px, py, pz, e, bx, by, bz) or of a derived quantity
(speed, babs, divb, ekin, emag; see derived.py) at snapshot s (default: the last), with the field's
own coordinates on the axes, a colour bar and the time in the title. The plane is normal to x, y or
z; it is chosen by its mesh index (1 .. m, as in the solver) or by the coordinate nearest to --at;
by default it is the middle one. `series` draws the kinetic, magnetic and internal energy of the box
(and their sum) and the largest |div B| over all snapshots. --size WxH sets the image size in pixels.
"""
import argparse
import os
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from .derived import QUANTITIES, quantity, series  # noqa: E402
from .mesh import FIELDS  # noqa: E402
from .reader import open_run  # noqa: E402

__all__ = ["plot_slice", "plot_series", "main"]

DPI = 100
_AXES = "xyz"
# In-plane axes (horizontal, vertical) for each plane normal.
_INPLANE = {"x": ("y", "z"), "y": ("x", "z"), "z": ("x", "y")}


def _figure(size):
    w, h = size
    return plt.figure(figsize=(w / DPI, h / DPI), dpi=DPI)


def _plane_index(coords, plane, index, at):
    """0-based index of the plane along `plane` from a 1-based `index` or a coordinate `at`."""
    c = coords[_AXES.index(plane)]
    if index is not None and at is not None:
        raise ValueError("give the plane by --index or by --at, not both")
    if at is not None:
        return int(np.argmin(np.abs(c - at)))
    if index is None:
        return len(c) // 2
    if not 1 <= index <= len(c):
        raise ValueError(f"plane index {index} outside 1 to {len(c)} along {plane}")
    return index - 1


def plot_slice(run, name="rho", snapshot=None, plane="z", index=None, at=None, out=None,
               size=(800, 600), cmap=None):
    """Draws one plane of `name` at `snapshot` into the PNG file `out`; returns its path."""
    if plane not in _AXES:
        raise ValueError(f"plane '{plane}': the plane is normal to x, y or z")
    s = run.nsnap if snapshot is None else snapshot
    snap = run.snapshot(s)
    data, position, label = quantity(snap, name)
    coords = run.mesh.coords(position)
    n = _plane_index(coords, plane, index, at)
    a = _AXES.index(plane)
    # numpy axes are (z, y, x): the cut has rows along v and columns along h.
    img = np.take(np.asarray(data), n, axis=2 - a)
    h, v = _INPLANE[plane]
    ch, cv = coords[_AXES.index(h)], coords[_AXES.index(v)]
    dh = np.float64(run.mesh.spacing[_AXES.index(h)])
    dv = np.float64(run.mesh.spacing[_AXES.index(v)])
    extent = (ch[0] - dh / 2, ch[-1] + dh / 2, cv[0] - dv / 2, cv[-1] + dv / 2)
    if cmap is None:
        cmap = "RdBu_r" if name in ("px", "py", "pz", "bx", "by", "bz", "divb") else "viridis"
    fig = _figure(size)
    ax = fig.add_subplot(1, 1, 1)
    lo, hi = float(np.min(img)), float(np.max(img))
    if cmap == "RdBu_r" and np.isfinite(lo) and np.isfinite(hi):
        m = max(abs(lo), abs(hi)) or 1.0
        lo, hi = -m, m
    im = ax.imshow(img, origin="lower", extent=extent, cmap=cmap, vmin=lo, vmax=hi,
                   interpolation="nearest", aspect="equal")
    ax.set_xlabel(h)
    ax.set_ylabel(v)
    where = coords[a][n]
    ax.set_title(f"{label}   snapshot {s}   t = {float(snap.t):.6g}\n"
                 f"{plane} = {where:.6g} (index {n + 1}), {position}", fontsize=10)
    fig.colorbar(im, ax=ax, label=label)
    fig.tight_layout()
    if out is None:
        out = f"{name}-{s}-{plane}{n + 1}.png"
    fig.savefig(out, dpi=DPI)
    plt.close(fig)
    return out


def plot_series(run, out="series.png", size=(800, 600)):
    """Draws the energies of the box and the largest |div B| against time into `out`."""
    if run.nsnap == 0:
        raise ValueError(f"{run.directory}: no snapshot on disk")
    d = series(run)
    fig = _figure(size)
    ax1 = fig.add_subplot(2, 1, 1)
    for key, label in (("ekin", "kinetic"), ("emag", "magnetic"), ("eint", "internal")):
        ax1.plot(d["t"], d[key], marker="o", markersize=3, label=label)
    ax1.plot(d["t"], d["ekin"] + d["emag"] + d["eint"], color="0.4", linestyle="--", label="total")
    ax1.set_ylabel("energy in the box")
    name = os.path.basename(os.path.abspath(run.directory))
    ax1.set_title(f"{name}: {run.mesh.mx} x {run.mesh.my} x {run.mesh.mz}, {run.nsnap} snapshots,"
                  f" t = {d['t'][0]:.6g} to {d['t'][-1]:.6g}", fontsize=10)
    ax1.legend(fontsize=8)
    ax1.grid(alpha=0.3)
    ax2 = fig.add_subplot(2, 1, 2, sharex=ax1)
    y = d["divb_max"]
    ax2.plot(d["t"], y, marker="o", markersize=3, color="k")
    if np.all(y > 0):
        ax2.set_yscale("log")
    ax2.set_ylabel("max |div B|")
    ax2.set_xlabel("t")
    ax2.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=DPI)
    plt.close(fig)
    return out


def _size(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size '{text}': write it as WIDTHxHEIGHT, e.g. 800x600") from None
    if w < 100 or h < 100:
        raise argparse.ArgumentTypeError(f"size '{text}': at least 100x100 pixels")
    return w, h


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mhd-plot", description="PNG plots of the snapshots of a run.")
    sub = ap.add_subparsers(dest="command", required=True)
    sl = sub.add_parser("slice", help="one plane of a field or derived quantity")
    sl.add_argument("run", nargs="?", default=".", help="run directory (default: .)")
    sl.add_argument("-f", "--field", default="rho",
                    help=f"one of {', '.join(FIELDS)}, {', '.join(QUANTITIES)} (default: rho)")
    sl.add_argument("-s", "--snapshot", type=int, help="snapshot number from 1 (default: the last)")
    sl.add_argument("--plane", default="z", choices=list(_AXES), help="normal of the plane (default: z)")
    sl.add_argument("--index", type=int, help="mesh index of the plane, 1 .. m (default: the middle)")
    sl.add_argument("--at", type=float, help="coordinate of the plane (the nearest is taken)")
    sl.add_argument("--cmap", help="matplotlib colour map")
    se = sub.add_parser("series", help="energies and max |div B| against time")
    se.add_argument("run", nargs="?", default=".", help="run directory (default: .)")
    for p in (sl, se):
        p.add_argument("-o", "--out", help="PNG file to write")
        p.add_argument("--size", type=_size, default=(800, 600), help="WIDTHxHEIGHT in pixels (default: 800x600)")
    args = ap.parse_args(argv)
    try:
        run = open_run(args.run)
        if args.command == "slice":
            out = plot_slice(run, args.field, args.snapshot, args.plane, args.index, args.at, args.out,
                             args.size, args.cmap)
        else:
            out = plot_series(run, args.out or "series.png", args.size)
    except (OSError, ValueError, KeyError, IndexError) as err:
        msg = err.args[0] if isinstance(err, KeyError) and err.args else err
        print(f"mhd-plot: {msg}", file=sys.stderr)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
