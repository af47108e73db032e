"""Plots of a run: a plane of a field, the energies against time, energy spectra, and (movie.py) a
plane over all snapshots.

    fig = plot_slice(run, "bz", plane="y", index=3)        # a new Figure
    plot_spectrum(run, [1, run.nsnap], ax=my_axes)          # or draw into Axes of your own

Each function draws into the Axes given as `ax` (then `size` is ignored) or makes a Figure with
pyplot, and returns the Figure; it chooses no backend, so in Jupyter the figures show inline. The
command line (mhd-plot) draws with matplotlib's Agg backend, without a display, and writes files:

    mhd-plot slice RUN [-f FIELD] [-s SNAPSHOT] [--plane z] [--index K | --at COORD] [-o OUT.png]
    mhd-plot series RUN [-o OUT.png]
    mhd-plot history RUN [-o OUT.png]
    mhd-plot spectrum RUN [-s S ...] [-o OUT.png]
    mhd-plot movie RUN [-f FIELD] [--plane z] [--index K | --at COORD] [--from-slices] [-o OUT.gif|OUT.mp4]

`slice` draws one plane of an evolved field (rho, px, py, pz, e, bx, by, bz) or of a derived quantity
(speed, babs, divb, ekin, emag; see derived.py) at snapshot s (default: the last), with the field's
own coordinates on the axes, a colour bar and the time in the title. The plane is normal to x, y or
z; it is chosen by its mesh index (1 .. m, as in the solver) or by the coordinate nearest to --at;
by default it is the middle one. `series` draws the kinetic, magnetic and internal energy of the box
(and their sum, on a log scale, so that a small kinetic or magnetic energy is not drawn as 0) and
the largest |div B| over all snapshots; `history` the same and the rms values from
the run's history.txt, at every row it holds. `spectrum` draws the kinetic and
magnetic energy spectra (spectra.py) of the snapshots given (default: the last) on log axes.
`movie` makes one frame of the plane per snapshot with one colour range for all (movie.py).
--size WxH sets the image size in pixels. An output name without an extension gets .png (.gif for
a movie); the path written is printed.
"""
import argparse
import os
import sys

import numpy as np

from .derived import QUANTITIES, series
from .drawing import DPI, draw_plane, figure_axes, output_path, slice_plane
from .files import refuse_run_file
from .mesh import FIELDS
from .reader import open_run
from . import spectra as _spectra

__all__ = ["plot_slice", "plot_series", "plot_history", "plot_spectrum", "slice_plane", "draw_plane", "save", "main"]

_AXES = "xyz"


def plot_slice(run, name="rho", snapshot=None, plane="z", index=None, at=None, ax=None, size=(800, 600),
               cmap=None, vmin=None, vmax=None, colorbar=True):
    """Draws one plane of `name` at `snapshot` (slice_plane) with its coordinates on the axes;
    signed quantities get a colour range symmetric about 0 unless vmin and vmax are given."""
    img, info = slice_plane(run, name, snapshot, plane, index, at)
    return draw_plane(img, info, name, ax, size, cmap, vmin, vmax, colorbar)


def _energies(ax, t, ekin, emag, eint, etot, **style):
    """The kinetic, magnetic, internal and total energy against t on a log scale, so that a
    kinetic or magnetic energy many decades below the internal one is drawn apart from 0; a
    quantity that is 0 throughout (no field) is named in the legend and not drawn."""
    t = np.asarray(t, dtype=np.float64)
    for values, label, extra in ((ekin, "kinetic", {}), (emag, "magnetic", {}), (eint, "internal", {}),
                                 (etot, "total", {"color": "0.4", "linestyle": "--"})):
        y = np.asarray(values, dtype=np.float64)
        positive = y > 0
        if not positive.any():
            ax.plot([], [], label=f"{label} (0)", **dict(style, **extra))
            continue
        ax.plot(t, np.where(positive, y, np.nan), label=label, **dict(style, **extra))
    if any(line.get_xydata().size for line in ax.get_lines()):
        ax.set_yscale("log")
    ax.set_ylabel("energy in the box")


def _divb(ax, t, values, **style):
    """The largest |div B| against t, on a log scale when it is positive throughout."""
    y = np.asarray(values, dtype=np.float64)
    ax.plot(t, y, color="k", **style)
    if np.all(y > 0):
        ax.set_yscale("log")
    ax.set_ylabel("max |div B|")


def plot_series(run, ax=None, size=(800, 600)):
    """Draws the energies of the box against time (log scale) and, below, the largest |div B|.
    `ax` is one Axes (the energies only) or two (energies, |div B|)."""
    if run.nsnap == 0:
        raise ValueError(f"{run.directory}: no snapshot on disk")
    d = series(run)
    fig, axes = figure_axes(ax, size, rows=2)
    ax1 = axes[0]
    _energies(ax1, d["t"], d["ekin"], d["emag"], d["eint"], d["ekin"] + d["emag"] + d["eint"], marker="o",
              markersize=3)
    name = os.path.basename(os.path.abspath(run.directory))
    ax1.set_title(f"{name}: {run.mesh.mx} x {run.mesh.my} x {run.mesh.mz}, {run.nsnap} snapshots,"
                  f" t = {d['t'][0]:.6g} to {d['t'][-1]:.6g}", fontsize=10)
    ax1.legend(fontsize=8)
    ax1.grid(alpha=0.3)
    if len(axes) > 1:
        ax2 = axes[1]
        _divb(ax2, d["t"], d["divb_max"], marker="o", markersize=3)
        ax2.set_xlabel("t")
        ax2.grid(alpha=0.3)
    else:
        ax1.set_xlabel("t")
    if ax is None:
        fig.tight_layout()
    return fig


def plot_history(run, ax=None, size=(800, 600)):
    """Draws the energies of the box from the run's history file against time (log scale) and,
    below, the rms velocity and field and the largest |div B| (log scale). `ax` is one Axes (the
    energies only) or two."""
    h = run.history()
    if len(h) == 0:
        raise ValueError(f"{run.directory}: history.txt holds no row yet")
    fig, axes = figure_axes(ax, size, rows=2)
    ax1 = axes[0]
    t = np.asarray(h["t"], dtype=np.float64)
    _energies(ax1, t, h["ekin"], h["emag"], h["eint"], h["etot"])
    name = os.path.basename(os.path.abspath(run.directory))
    ax1.set_title(f"{name}: history, {len(h)} rows, t = {t[0]:.6g} to {t[-1]:.6g}", fontsize=10)
    ax1.legend(fontsize=8)
    ax1.grid(alpha=0.3)
    if len(axes) > 1:
        ax2 = axes[1]
        ax2.plot(t, h["urms"], label="u rms")
        ax2.plot(t, h["brms"], label="B rms")
        ax2.set_ylabel("rms")
        ax2.set_xlabel("t")
        ax2.grid(alpha=0.3)
        ax3 = ax2.twinx()
        _divb(ax3, t, h["divbmax"], linewidth=0.8, label="max |div B|")
        lines = ax2.get_lines() + ax3.get_lines()
        ax2.legend(lines, [ln.get_label() for ln in lines], fontsize=8, loc="best")
    else:
        ax1.set_xlabel("t")
    if ax is None:
        fig.tight_layout()
    return fig


def plot_spectrum(run, snapshots=None, ax=None, size=(800, 600)):
    """Draws the kinetic (solid) and magnetic (dashed) energy spectra of `snapshots` (numbers from
    1; default: the last) against k in units of 2 pi / L on log axes; shell 0 (the mean) is left out."""
    if run.nsnap == 0:
        raise ValueError(f"{run.directory}: no snapshot on disk")
    snapshots = [run.nsnap] if not snapshots else list(snapshots)
    fig, (ax,) = figure_axes(ax, size)
    colours = _colours(len(snapshots))
    for s, colour in zip(snapshots, colours):
        snap = run.snapshot(s)
        sp = _spectra.spectra(snap)
        k = sp["k"][1:]
        for key, style, what in (("ekin", "-", "kinetic"), ("emag", "--", "magnetic")):
            e = sp[key][1:]
            keep = e > 0
            ax.plot(k[keep], e[keep], style, color=colour, label=f"{what}, t = {float(snap.t):.4g}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("k L / 2\u03c0")
    ax.set_ylabel("E(k)")
    ax.set_title(f"{os.path.basename(os.path.abspath(run.directory))}: energy spectra", fontsize=10)
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8)
    return fig


def _colours(n):
    import matplotlib
    cmap = matplotlib.colormaps["viridis"]
    return [cmap(0.0 if n == 1 else 0.85 * i / (n - 1)) for i in range(n)]


def save(fig, out, run=None):
    """Writes `fig` to `out` (.png appended when it has no extension; the format follows the
    extension) and returns the path written. With `run`, a file of the run is refused."""
    out = output_path(out, ".png")
    if run is not None:
        refuse_run_file(out, run)
    ext = os.path.splitext(out)[1].lstrip(".").lower()
    supported = fig.canvas.get_supported_filetypes()
    if ext not in supported:
        raise ValueError(f"{out}: cannot write .{ext} images (formats: {', '.join(sorted(supported))})")
    fig.savefig(out, dpi=DPI)
    return out


def _size(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size '{text}': write it as WIDTHxHEIGHT, e.g. 800x600") from None
    if w < 100 or h < 100:
        raise argparse.ArgumentTypeError(f"size '{text}': at least 100x100 pixels")
    return w, h


def _parser():
    ap = argparse.ArgumentParser(prog="mhd-plot", description="Plots of the snapshots of a run.")
    sub = ap.add_subparsers(dest="command", required=True)
    quantities = f"one of {', '.join(FIELDS)}, {', '.join(QUANTITIES)} (default: rho)"
    sl = sub.add_parser("slice", help="one plane of a field or derived quantity")
    mo = sub.add_parser("movie", help="one plane of a field or derived quantity over all snapshots")
    se = sub.add_parser("series", help="energies and max |div B| against time")
    hi = sub.add_parser("history", help="energies, rms values and max |div B| of history.txt against time")
    sp = sub.add_parser("spectrum", help="kinetic and magnetic energy spectra")
    for p in (sl, mo, se, hi, sp):
        p.add_argument("run", nargs="?", default=".", help="run directory (default: .)")
    for p in (sl, mo):
        p.add_argument("-f", "--field", default="rho", help=quantities)
        p.add_argument("--plane", default="z", choices=list(_AXES), help="normal of the plane (default: z)")
        p.add_argument("--index", type=int, help="mesh index of the plane, 1 .. m (default: the middle)")
        p.add_argument("--at", type=float, help="coordinate of the plane (the nearest is taken)")
        p.add_argument("--cmap", help="matplotlib colour map")
    sl.add_argument("-s", "--snapshot", type=int, help="snapshot number from 1 (default: the last)")
    sp.add_argument("-s", "--snapshot", type=int, nargs="+", help="snapshot numbers from 1 (default: the last)")
    mo.add_argument("--fps", type=float, default=10.0, help="frames per second (default: 10)")
    mo.add_argument("--from-slices", action="store_true",
                    help="one frame per frame of the run's slice file of the plane (tslice in group io), "
                         "not per snapshot; fields rho ... bz, babs, divb")
    for p in (sl, se, hi, sp):
        p.add_argument("-o", "--out", help="image file to write (.png, .pdf, .svg, ...)")
    mo.add_argument("-o", "--out", help="movie file to write: .gif, or .mp4 when ffmpeg is installed")
    for p in (sl, mo, se, hi, sp):
        p.add_argument("--size", type=_size, default=(800, 600), help="WIDTHxHEIGHT in pixels (default: 800x600)")
    return ap


def _run_command(args):
    run = open_run(args.run)
    if args.command == "movie":
        from .movie import write_movie
        return write_movie(run, args.field, args.plane, args.index, args.at, args.out, args.size,
                           args.cmap, args.fps, from_slices=args.from_slices)
    import matplotlib.pyplot as plt
    if args.command == "slice":
        img, info = slice_plane(run, args.field, args.snapshot, args.plane, args.index, args.at)
        fig = draw_plane(img, info, args.field, size=args.size, cmap=args.cmap)
        default = f"{args.field}-{info['s']}-{args.plane}{info['n'] + 1}.png"
    elif args.command == "series":
        fig, default = plot_series(run, size=args.size), "series.png"
    elif args.command == "history":
        fig, default = plot_history(run, size=args.size), "history.png"
    else:
        fig, default = plot_spectrum(run, args.snapshot, size=args.size), "spectrum.png"
    try:
        fig.tight_layout()
        return save(fig, args.out or default, run)
    finally:
        plt.close(fig)


def main(argv=None):
    import matplotlib
    matplotlib.use("Agg")
    from ._cli import run_command
    args = _parser().parse_args(argv)
    return run_command("mhd-plot", lambda: _run_command(args), (OSError, ValueError, KeyError, IndexError))


if __name__ == "__main__":
    sys.exit(main())
