"""What the plots (plot.py) and the movies (movie.py) draw alike: a plane of a field or derived
quantity cut from a snapshot, its colour range, title and axes, and the figure it is drawn in.
"""
import os

import numpy as np

from .derived import quantity

__all__ = ["DPI", "SIGNED", "figure_axes", "plane_index", "plane_extent", "value_range", "slice_plane",
           "slice_title", "draw_plane", "output_path"]

DPI = 100
_AXES = "xyz"
# In-plane axes (horizontal, vertical) for each plane normal.
INPLANE = {"x": ("y", "z"), "y": ("x", "z"), "z": ("x", "y")}
# Quantities drawn with a colour range symmetric about 0.
SIGNED = ("px", "py", "pz", "bx", "by", "bz", "divb", "jx", "jy", "jz")


def figure_axes(ax, size, rows=1):
    """(figure, [axes]): the Axes given, or a new pyplot Figure of `size` pixels with `rows` panels."""
    if ax is not None:
        axes = list(ax) if isinstance(ax, (list, tuple, np.ndarray)) else [ax]
        return axes[0].figure, axes
    import matplotlib.pyplot as plt
    w, h = size
    fig = plt.figure(figsize=(w / DPI, h / DPI), dpi=DPI)
    first = fig.add_subplot(rows, 1, 1)
    return fig, [first] + [fig.add_subplot(rows, 1, r + 1, sharex=first) for r in range(1, rows)]


def plane_index(coords, plane, index, at):
    """0-based index of the plane along `plane` (coords: the x, y, z coordinates) from a 1-based
    `index` or a coordinate `at` (the nearest); the middle one when neither is given."""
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


def plane_extent(mesh, coords, h, v):
    """(left, right, bottom, top) of the cells of a plane with in-plane axes h and v."""
    ch, cv = coords[_AXES.index(h)], coords[_AXES.index(v)]
    dh, dv = (np.float64(mesh.spacing[_AXES.index(a)]) for a in (h, v))
    return (ch[0] - dh / 2, ch[-1] + dh / 2, cv[0] - dv / 2, cv[-1] + dv / 2)


def value_range(images, signed):
    """(lo, hi) of the finite values of `images` (0, 1 when there is none), symmetric about 0 when
    `signed`."""
    lo, hi = np.inf, -np.inf
    for img in images:
        finite = np.asarray(img)[np.isfinite(img)]
        if finite.size:
            lo, hi = min(lo, float(finite.min())), max(hi, float(finite.max()))
    if not np.isfinite(lo):
        lo, hi = 0.0, 1.0
    if signed:
        m = max(abs(lo), abs(hi)) or 1.0
        lo, hi = -m, m
    return lo, hi


def slice_plane(run, name="rho", snapshot=None, plane="z", index=None, at=None):
    """(image, info): the plane of `name` as a 2-D array with rows along the vertical and columns
    along the horizontal in-plane axis (x, y for plane z; x, z for y; y, z for x), and a dict with
    the snapshot number "s", "t", the 0-based plane index "n", its coordinate "where", the axes
    "h" and "v", the "extent" (left, right, bottom, top) of the cells, "position" and "label"."""
    if plane not in _AXES:
        raise ValueError(f"plane '{plane}': the plane is normal to x, y or z")
    s = run.nsnap if snapshot is None else snapshot
    snap = run.snapshot(s)
    data, position, label = quantity(snap, name)
    coords = run.mesh.coords(position)
    n = plane_index(coords, plane, index, at)
    a = _AXES.index(plane)
    # numpy axes are (z, y, x): the cut has rows along v and columns along h.
    img = np.array(np.take(data, n, axis=2 - a))
    h, v = INPLANE[plane]
    return img, {"s": s, "t": float(snap.t), "n": n, "where": float(coords[a][n]), "plane": plane,
                 "h": h, "v": v, "extent": plane_extent(run.mesh, coords, h, v), "position": position,
                 "label": label}


def slice_title(info, what="snapshot"):
    return (f"{info['label']}   {what} {info['s']}   t = {info['t']:.6g}\n"
            f"{info['plane']} = {info['where']:.6g} (index {info['n'] + 1}), {info['position']}")


def draw_plane(img, info, name, ax=None, size=(800, 600), cmap=None, vmin=None, vmax=None, colorbar=True):
    """Draws a plane of slice_plane with its coordinates on the axes, a colour bar and the title;
    signed quantities get a colour range symmetric about 0 unless vmin and vmax are given."""
    if cmap is None:
        cmap = "RdBu_r" if name in SIGNED else "viridis"
    lo, hi = value_range([img], name in SIGNED)
    lo, hi = (lo if vmin is None else vmin), (hi if vmax is None else vmax)
    fig, (ax,) = figure_axes(ax, size)
    im = ax.imshow(img, origin="lower", extent=info["extent"], cmap=cmap, vmin=lo, vmax=hi,
                   interpolation="nearest", aspect="equal")
    ax.set_xlabel(info["h"])
    ax.set_ylabel(info["v"])
    ax.set_title(slice_title(info), fontsize=10)
    if colorbar:
        fig.colorbar(im, ax=ax, label=info["label"])
    return fig


def output_path(out, default_ext):
    """`out` with `default_ext` appended when it has no extension."""
    if not os.path.splitext(os.path.basename(out))[1].strip("."):
        out = out.rstrip(".") + default_ext
    return out
