"""The periodic staggered mesh of a run and where each field lives on it.

Index order. A field of an mx x my x mz mesh is stored x fastest: element (i, j, k), i = 1..mx,
j = 1..my, k = 1..mz, is at linear position (i-1) + mx*(j-1) + mx*my*(k-1). In numpy that is a C-order
array of shape (mz, my, mx):

    arr[k-1, j-1, i-1]  is element (i, j, k)           (arr.T is the same data indexed [i-1, j-1, k-1])

Positions, in index units:
    centre (i, j, k)        x-face (i-1/2, j, k)      x-edge (i, j-1/2, k-1/2)
                            y-face (i, j-1/2, k)      y-edge (i-1/2, j, k-1/2)
                            z-face (i, j, k-1/2)      z-edge (i-1/2, j-1/2, k)
The cell centre of index i lies at x(i) = dx*(i-1), so the centres run from 0 to sx - dx and the box
from -dx/2 to sx - dx/2; a value on the x-face of index i lies at x(i) - dx/2.
"""
import functools

import numpy as np

from . import namelist

__all__ = ["Mesh", "FIELDS", "POSITION", "POSITIONS", "OFFSETS", "MeshError"]

# The eight evolved fields in the order of their records within a snapshot.
FIELDS = ("rho", "px", "py", "pz", "e", "bx", "by", "bz")
POSITION = {"rho": "centre", "px": "xface", "py": "yface", "pz": "zface",
            "e": "centre", "bx": "xface", "by": "yface", "bz": "zface"}
# Offset of each position from the cell centre of the same index, in cells, as (x, y, z).
OFFSETS = {"centre": (0.0, 0.0, 0.0),
           "xface": (-0.5, 0.0, 0.0), "yface": (0.0, -0.5, 0.0), "zface": (0.0, 0.0, -0.5),
           "xedge": (0.0, -0.5, -0.5), "yedge": (-0.5, 0.0, -0.5), "zedge": (-0.5, -0.5, 0.0)}
POSITIONS = tuple(OFFSETS)

GRID_VARIABLES = {"mx": ("integer", 0), "my": ("integer", 0), "mz": ("integer", 0),
                  "sx": ("real", 1.0), "sy": ("real", 1.0), "sz": ("real", 1.0),
                  "mpi_mx": ("integer", 1), "mpi_my": ("integer", 0), "mpi_mz": ("integer", 1)}


class MeshError(ValueError):
    """A mesh that cannot hold a field (a size below 1), or a "grid.nml" that cannot be read."""


class Mesh:
    """mx x my x mz points in a periodic box sx x sy x sz.

    dx = sx/mx (formed in double, rounded to float32) and likewise dy, dz, as the solver has them.
    """

    def __init__(self, mx, my, mz, sx=1.0, sy=1.0, sz=1.0, mpi_mx=1, mpi_my=0, mpi_mz=1):
        for name, m in (("mx", mx), ("my", my), ("mz", mz)):
            if int(m) != m or m < 1:
                raise MeshError(f"{name} = {m}: a mesh needs a whole number of points, at least 1")
        self.mx, self.my, self.mz = int(mx), int(my), int(mz)
        self.sx, self.sy, self.sz = np.float32(sx), np.float32(sy), np.float32(sz)
        self.mpi_mx, self.mpi_my, self.mpi_mz = int(mpi_mx), int(mpi_my), int(mpi_mz)
        self.dx = np.float32(np.float64(self.sx) / self.mx)
        self.dy = np.float32(np.float64(self.sy) / self.my)
        self.dz = np.float32(np.float64(self.sz) / self.mz)

    # Cell-centre coordinates x(i) = dx*(i-1), float32 as the solver has them; made when first
    # used, so that a mesh read from a damaged grid.nml costs nothing before it is checked against
    # the files.
    @functools.cached_property
    def x(self):
        return (np.float64(self.dx) * np.arange(self.mx)).astype(np.float32)

    @functools.cached_property
    def y(self):
        return (np.float64(self.dy) * np.arange(self.my)).astype(np.float32)

    @functools.cached_property
    def z(self):
        return (np.float64(self.dz) * np.arange(self.mz)).astype(np.float32)

    @property
    def shape(self):
        """Shape of a field in numpy: (mz, my, mx), x fastest."""
        return (self.mz, self.my, self.mx)

    @property
    def size(self):
        return self.mx * self.my * self.mz

    @property
    def record_bytes(self):
        """Bytes of one field in "snapshot.dat"."""
        return 4 * self.size

    @property
    def spacing(self):
        return (self.dx, self.dy, self.dz)

    @property
    def lower(self):
        """Lower corner of the box (xmin, ymin, zmin) = -(dx, dy, dz)/2."""
        return tuple(np.float32(-(np.float64(d) * 0.5)) for d in self.spacing)

    def coords(self, position="centre"):
        """1-D coordinates (x, y, z) of a field at `position` (a name of POSITIONS or of a field),
        as float64: the cell centres shifted by the position's offset of half a cell."""
        position = POSITION.get(position, position)
        if position not in OFFSETS:
            raise KeyError(f"unknown position '{position}' (known: {', '.join(POSITIONS)})")
        return tuple(c.astype(np.float64) + o * np.float64(d)
                     for c, o, d in zip((self.x, self.y, self.z), OFFSETS[position], self.spacing))

    def grid(self, position="centre"):
        """Coordinates (X, Y, Z) at `position` shaped (1, 1, mx), (1, my, 1), (mz, 1, 1), so that
        any expression in them broadcasts to a field of shape (mz, my, mx)."""
        x, y, z = self.coords(position)
        return x[None, None, :], y[None, :, None], z[:, None, None]

    def zeros(self):
        return np.zeros(self.shape, dtype=np.float32)

    def to_text(self):
        """Group `grid` in the parameter-file syntax, as the solver writes "grid.nml"."""
        real = namelist.real_text
        return ("&grid\n"
                f" mx = {self.mx}\n my = {self.my}\n mz = {self.mz}\n"
                f" sx = {real(self.sx)}\n sy = {real(self.sy)}\n sz = {real(self.sz)}\n"
                f" mpi_mx = {self.mpi_mx}\n mpi_my = {self.mpi_my}\n mpi_mz = {self.mpi_mz}\n"
                "/\n")

    @classmethod
    def from_text(cls, text, file="grid.nml"):
        """The mesh of group `grid` in `text`; MeshError naming `file` when it cannot be read."""
        try:
            v = namelist.read_group(text, "grid", GRID_VARIABLES, file)
        except namelist.NamelistError as err:
            raise MeshError(str(err)) from None
        try:
            return cls(**v)
        except MeshError as err:
            raise MeshError(f"{file}: group &grid: {err}") from None

    @classmethod
    def from_file(cls, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return cls.from_text(f.read(), str(path))

    def __eq__(self, other):
        return isinstance(other, Mesh) and self.to_text() == other.to_text()

    def __repr__(self):
        return (f"Mesh({self.mx}, {self.my}, {self.mz}, sx={self.sx}, sy={self.sy}, sz={self.sz})")
