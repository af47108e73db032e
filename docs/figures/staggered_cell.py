#!/usr/bin/python3
"""Draws the positions of the fields of one cell (i, j, k) of the staggered mesh into
staggered-cell.png beside this script (or into the path given as the first argument)."""
import os
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

# Index offsets of the positions from the cell centre, and the evolved and derived fields there.
POSITIONS = [
    ("centre (i, j, k)", (0, 0, 0), "rho, e\n(pp, nu, eta, divu, txx)", "black", "o"),
    ("x-face (i-1/2, j, k)", (-0.5, 0, 0), "px, bx", "tab:red", "s"),
    ("y-face (i, j-1/2, k)", (0, -0.5, 0), "py, by", "tab:green", "s"),
    ("z-face (i, j, k-1/2)", (0, 0, -0.5), "pz, bz", "tab:blue", "s"),
    ("x-edge (i, j-1/2, k-1/2)", (0, -0.5, -0.5), "jx, ex, tyz", "tab:red", "D"),
    ("y-edge (i-1/2, j, k-1/2)", (-0.5, 0, -0.5), "jy, ey, tzx", "tab:green", "D"),
    ("z-edge (i-1/2, j-1/2, k)", (-0.5, -0.5, 0), "jz, ez, txy", "tab:blue", "D"),
]
# Where each label stands relative to its point, in index units.
LABEL_OFFSET = {
    "centre": (0.0, 0.12, 0.14), "x-face": (-0.2, 0.05, 0.1), "y-face": (-0.22, 0.0, -0.07),
    "z-face": (0.12, 0.12, -0.12), "x-edge": (0.1, -0.15, -0.12), "y-edge": (-0.12, 0.15, -0.14),
    "z-edge": (-0.1, -0.2, 0.08),
}


def draw(path):
    fig = plt.figure(figsize=(9, 7.5), dpi=100)
    ax = fig.add_subplot(projection="3d", computed_zorder=False)
    ax.view_init(elev=18, azim=-58)
    # The cell: a cube from -1/2 to +1/2 around its centre in each index direction.
    corners = np.array([[x, y, z] for x in (-0.5, 0.5) for y in (-0.5, 0.5) for z in (-0.5, 0.5)])
    for a in range(8):
        for b in range(a + 1, 8):
            if np.sum(corners[a] != corners[b]) == 1:
                ax.plot(*zip(corners[a], corners[b]), color="0.6", lw=1, zorder=1)
    # The three faces and edges of the cell that carry its index: shaded lightly.
    for axis, colour in ((0, "tab:red"), (1, "tab:green"), (2, "tab:blue")):
        u, v = np.meshgrid([-0.5, 0.5], [-0.5, 0.5])
        w = np.full_like(u, -0.5)
        xyz = [None, None, None]
        xyz[axis] = w
        others = [d for d in range(3) if d != axis]
        xyz[others[0]], xyz[others[1]] = u, v
        ax.plot_surface(*xyz, color=colour, alpha=0.1, zorder=0)
    for name, (x, y, z), fields, colour, marker in POSITIONS:
        ax.scatter([x], [y], [z], color=colour, marker=marker, s=70, depthshade=False, zorder=5)
        dx, dy, dz = LABEL_OFFSET[name.split()[0]]
        ax.text(x + dx, y + dy, z + dz, f"{name}\n{fields}", color=colour, fontsize=9, ha="center",
                va="center", zorder=6)
    # Vector components point along their own axis from the face or edge they sit on.
    for (x, y, z), d, colour in (((-0.5, 0, 0), (1, 0, 0), "tab:red"), ((0, -0.5, 0), (0, 1, 0), "tab:green"),
                                 ((0, 0, -0.5), (0, 0, 1), "tab:blue")):
        ax.quiver(x, y, z, *d, length=0.22, color=colour, arrow_length_ratio=0.35, lw=2, zorder=4)
    for axis, label in zip(range(3), ("x (i)", "y (j)", "z (k)")):
        end = [-0.75, -0.75, -0.75]
        start = list(end)
        end[axis] += 0.4
        ax.quiver(*start, *[e - s for e, s in zip(end, start)], color="0.3", arrow_length_ratio=0.25, lw=1)
        ax.text(*[e + (0.06 if n == axis else 0) for n, e in enumerate(end)], label, color="0.3", fontsize=9)
    ax.set_xlim(-0.75, 0.6)
    ax.set_ylim(-0.75, 0.6)
    ax.set_zlim(-0.75, 0.6)
    ax.set_box_aspect((1, 1, 1))
    ax.set_axis_off()
    ax.set_title("One cell (i, j, k) of the staggered mesh: where index (i, j, k) of each field lies\n"
                 "(offsets in cell widths from the centre; faces and edges are the lower ones)", fontsize=11)
    fig.subplots_adjust(left=0, right=1, bottom=0, top=0.93)
    fig.savefig(path)
    plt.close(fig)
    return path


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "staggered-cell.png")
    draw(out)
