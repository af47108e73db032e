"""Reading a run directory: "grid.nml" (the mesh), "time.dat" (t and dt of each snapshot) and
"snapshot.dat" (the fields), memory-mapped so that a field is a view of the file, not a copy.

    run = open_run("run/example")
    rho = run.field("rho", 3)        # snapshot 3 (numbered from 1), shape (mz, my, mx): rho[k-1, j-1, i-1]
    run.times[2], run.nsnap          # t of snapshot 3, number of snapshots on disk

"snapshot.dat" is a sequence of records of 4*mx*my*mz bytes, one field each, little-endian float32,
x fastest; snapshot s holds the eight records (s-1)*8+1 .. (s-1)*8+8 in the order of FIELDS.
"time.dat" holds 12 bytes per snapshot: t, dt (little-endian float32) and 4 reserved bytes.
"""
import os

import numpy as np

from .mesh import FIELDS, POSITION, Mesh, MeshError

__all__ = ["open_run", "Run", "Snapshot", "RunFileError"]

TIME_RECORD = np.dtype([("t", "<f4"), ("dt", "<f4"), ("reserved", "<u4")])


class RunFileError(ValueError):
    """A file of a run that is missing, damaged, or does not fit the others."""


def _need(path):
    if not os.path.isfile(path):
        raise RunFileError(f"{path}: no such file (a run directory holds snapshot.dat, time.dat and grid.nml)")


class Snapshot:
    """The eight fields of one snapshot, as read-only views of "snapshot.dat".

    snap["bx"] (or snap.bx) is an array of shape (mz, my, mx); snap.t, snap.dt, snap.number.
    """

    def __init__(self, run, number):
        self.run, self.number, self.mesh = run, number, run.mesh
        self.t = run.times[number - 1]
        self.dt = run.dts[number - 1]

    def __getitem__(self, name):
        return self.run.field(name, self.number)

    def __getattr__(self, name):
        if name in FIELDS:
            return self.run.field(name, self.number)
        raise AttributeError(name)

    def keys(self):
        return FIELDS

    def items(self):
        return [(f, self[f]) for f in FIELDS]

    def __repr__(self):
        return f"<snapshot {self.number} of {self.run.directory}: t = {self.t}>"


class Run:
    """A run directory opened for reading; the files are sized and mapped when it is opened (open it
    again to see snapshots written since)."""

    def __init__(self, directory="."):
        self.directory = os.fspath(directory)
        grid_path = os.path.join(self.directory, "grid.nml")
        time_path = os.path.join(self.directory, "time.dat")
        snap_path = os.path.join(self.directory, "snapshot.dat")
        for p in (grid_path, time_path, snap_path):
            _need(p)
        try:
            self.mesh = Mesh.from_file(grid_path)
        except MeshError as err:
            raise RunFileError(str(err)) from None
        m = self.mesh
        record = m.record_bytes
        size = os.path.getsize(snap_path)
        if size % record:
            raise RunFileError(
                f"{snap_path}: {size} bytes is not a whole number of fields of the {m.mx} x {m.my} x {m.mz}"
                f" mesh of grid.nml ({record} bytes each): the mesh does not fit the file")
        if size % (len(FIELDS) * record):
            raise RunFileError(
                f"{snap_path}: {size} bytes holds {size // record} fields, not a whole number of snapshots"
                f" of {len(FIELDS)} fields ({len(FIELDS) * record} bytes each, {m.mx} x {m.my} x {m.mz} mesh)")
        self.nsnap = size // (len(FIELDS) * record)
        tsize = os.path.getsize(time_path)
        if tsize % TIME_RECORD.itemsize:
            raise RunFileError(f"{time_path}: {tsize} bytes is not a whole number of {TIME_RECORD.itemsize}-byte records")
        if tsize // TIME_RECORD.itemsize < self.nsnap:
            raise RunFileError(
                f"{time_path}: holds {tsize // TIME_RECORD.itemsize} times but snapshot.dat holds {self.nsnap} snapshots")
        if self.nsnap:
            times = np.fromfile(time_path, dtype=TIME_RECORD, count=self.nsnap)
            self._data = np.memmap(snap_path, dtype="<f4", mode="r",
                                   shape=(self.nsnap, len(FIELDS)) + m.shape)
        else:
            times = np.zeros(0, dtype=TIME_RECORD)
            self._data = np.zeros((0, len(FIELDS)) + m.shape, dtype="<f4")
        self.times = times["t"].astype(np.float32)
        self.dts = times["dt"].astype(np.float32)
        self.snapshot_path = snap_path

    def _check(self, s):
        if self.nsnap == 0:
            raise IndexError(f"{self.directory}: snapshot.dat holds no snapshot yet")
        if not isinstance(s, (int, np.integer)) or not 1 <= s <= self.nsnap:
            raise IndexError(f"{self.directory}: snapshot {s} is not on disk (snapshots 1 to {self.nsnap})")
        return int(s)

    def field(self, name, s):
        """Field `name` of snapshot s (1 .. nsnap): a read-only float32 view of shape (mz, my, mx),
        element (i, j, k) at [k-1, j-1, i-1]. Its position on the mesh is POSITION[name]."""
        if name not in FIELDS:
            raise KeyError(f"unknown field '{name}' (a snapshot holds {', '.join(FIELDS)})")
        return self._data[self._check(s) - 1, FIELDS.index(name)]

    def offset(self, name, s):
        """Byte offset of field `name` of snapshot s in "snapshot.dat"."""
        return ((self._check(s) - 1) * len(FIELDS) + FIELDS.index(name)) * self.mesh.record_bytes

    def snapshot(self, s):
        return Snapshot(self, self._check(s))

    def __len__(self):
        return self.nsnap

    def __iter__(self):
        return (Snapshot(self, s) for s in range(1, self.nsnap + 1))

    @staticmethod
    def position(name):
        return POSITION[name]

    def coords(self, name):
        """1-D coordinates (x, y, z) of the points where field `name` (or a position) lives."""
        return self.mesh.coords(name)

    def __repr__(self):
        m = self.mesh
        return f"<run {self.directory}: {m.mx} x {m.my} x {m.mz} mesh, {self.nsnap} snapshots>"


def open_run(directory="."):
    """Opens the run in `directory`; RunFileError names the file that is missing or does not fit."""
    return Run(directory)
