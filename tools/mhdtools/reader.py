"""Reading a run directory: "grid.nml" (the mesh), "time.dat" (t and dt of each snapshot) and
"snapshot.dat" (the fields), memory-mapped so that a field is a view of the file, not a copy.

    run = open_run("run/example")
    rho = run.field("rho", 3)        # snapshot 3 (numbered from 1), shape (mz, my, mx): rho[k-1, j-1, i-1]
    run.times[2], run.nsnap          # t of snapshot 3, number of snapshots on disk

"snapshot.dat" is a sequence of records of 4*mx*my*mz bytes, one field each, little-endian float32,
x fastest; snapshot s holds the eight records (s-1)*8+1 .. (s-1)*8+8 in the order of FIELDS.
"time.dat" holds 12 bytes per snapshot: t, dt (little-endian float32) and 4 reserved bytes.

A snapshot counts once it is complete: the solver marks its time record as being written (reserved
bytes "part") before the first field changes and writes t and dt there once all eight fields are
on disk. The snapshots of a run are those before the first marked record; a marked one, and any
after it, are left out with an IncompleteSnapshotWarning. A restart of the solver takes the same.
"""
import os
import warnings

import numpy as np

from .files import GRID, INPUT, LOCK, EarlierRunWarning, RUN_FILES, SNAPSHOT, TIMES, IncompleteSnapshotWarning, RunFileError, need_regular, \
    refuse_run_file, run_in_progress
from .mesh import FIELDS, POSITION, Mesh, MeshError

__all__ = ["open_run", "Run", "Snapshot", "RunFileError", "IncompleteSnapshotWarning", "RUN_FILES",
           "refuse_run_file", "pending_record"]

TIME_RECORD = np.dtype([("t", "<f4"), ("dt", "<f4"), ("reserved", "<u4")])
# The reserved bytes of the time record of a snapshot that is being written.
PENDING = np.frombuffer(b"part", dtype="<u4")[0]


def pending_record():
    """The time record of a snapshot that is being written: t and dt not a number, reserved "part"."""
    r = np.zeros(1, dtype=TIME_RECORD)
    r["t"], r["dt"], r["reserved"] = np.float32("nan"), np.float32("nan"), PENDING
    return r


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

    def to_xarray(self, centred=False, chunks=None):
        """The eight fields as an xarray Dataset with dimensions (z, y, x) named by position
        (x_face for the x-faces, ...), t as a coordinate, and the mesh and parameters as
        attributes; backed by the memory map, nothing is copied. centred=True: every field at the
        cell centres (z, y, x), interpolated lazily by the solver's operators, in dask chunks where
        python3-dask is installed; `chunks` ("auto" or a dict by dimension) chunks either view,
        chunks=False keeps dask out (labelled.py). Needs python3-xarray."""
        from .labelled import snapshot_dataset
        return snapshot_dataset(self, centred, chunks)

    def to_yt(self, fields=None, **units):
        """The snapshot as a yt dataset (python3-yt) of its fields at the cell centres, named and
        with units for yt's slices, projections and profiles (ytdata.py)."""
        from .ytdata import to_yt
        return to_yt(self, fields, **units)

    def __repr__(self):
        return f"<snapshot {self.number} of {self.run.directory}: t = {self.t}>"


class Run:
    """A run directory opened for reading; the files are sized and mapped when it is opened (open it
    again to see snapshots written since)."""

    def __init__(self, directory="."):
        self.directory = os.fspath(directory)
        grid_path = os.path.join(self.directory, GRID)
        time_path = os.path.join(self.directory, TIMES)
        snap_path = os.path.join(self.directory, SNAPSHOT)
        for p in (grid_path, time_path, snap_path):
            need_regular(p)
        try:
            self.mesh = Mesh.from_file(grid_path)
        except MeshError as err:
            raise RunFileError(str(err)) from None
        m = self.mesh
        record = m.record_bytes
        size = os.path.getsize(snap_path)
        snapshot = len(FIELDS) * record
        self.nsnap = size // snapshot
        tsize = os.path.getsize(time_path)
        # A run marks the time record of a snapshot as being written before its fields: a run
        # stopped while it wrote that mark at the end of time.dat leaves the file ending inside the
        # record. The whole records before it count, as they do for a restart of the solver.
        ntimes, cut = divmod(tsize, TIME_RECORD.itemsize)
        records = ntimes + (1 if cut else 0)
        # The mesh of grid.nml is checked against the files before anything of its size is made: a
        # damaged grid.nml (mx = 2147483647) must not send a tool allocating. A run writes the time
        # of a snapshot before its fields, so time.dat holds at most one time more than the
        # snapshots that snapshot.dat holds whole.
        if records > self.nsnap + 1:
            raise RunFileError(
                f"{grid_path}: a {m.mx} x {m.my} x {m.mz} mesh ({snapshot} bytes a snapshot) does not fit the files:"
                f" snapshot.dat holds {size} bytes, {self.nsnap} of its snapshots, but time.dat holds {ntimes} times")
        # A run writes the time of a snapshot before its fields: a run stopped while it wrote them
        # leaves the last snapshot short, with its time on disk, and the snapshots before it whole.
        # A short snapshot without its time is a file that the mesh of grid.nml does not fit.
        self.incomplete = None
        held = self.nsnap + (1 if size % snapshot else 0)
        if size % snapshot:
            part = size % snapshot
            if records <= self.nsnap:
                raise RunFileError(
                    f"{snap_path}: {size} bytes is not a whole number of snapshots of the {m.mx} x {m.my} x {m.mz}"
                    f" mesh of grid.nml ({snapshot} bytes each, {record} per field), and time.dat holds no time"
                    f" for a snapshot {self.nsnap + 1}: the mesh does not fit the file")
            self.incomplete = (snap_path, self.nsnap + 1, f"the file ends {part} bytes into it ({part // record} of "
                               f"its {len(FIELDS)} fields whole)", "")
        if records < self.nsnap:
            raise RunFileError(f"{time_path}: holds {ntimes} times" + (f" and {cut} bytes of another" if cut else "")
                               + f" but snapshot.dat holds {self.nsnap} snapshots")
        if cut and held > ntimes:
            p = ntimes + 1
            self.nsnap = ntimes
            self.incomplete = (time_path, p, f"time.dat ends {cut} bytes into its {TIME_RECORD.itemsize}-byte record "
                               "(its run stopped while marking it as being written)", "")
        # The first record marked as being written ends the run's snapshots.
        marked = np.flatnonzero(np.fromfile(time_path, dtype=TIME_RECORD, count=ntimes)["reserved"] != 0)
        if marked.size and marked[0] <= self.nsnap:
            p = int(marked[0]) + 1
            later = held - p
            self.nsnap = p - 1
            self.incomplete = (time_path, p, "its run stopped while writing it (time.dat marks it as being written)",
                               f" and leaving out the {later} after it" if later > 0 else "")
        if self.nsnap:
            times = np.fromfile(time_path, dtype=TIME_RECORD, count=self.nsnap)
            self._data = np.memmap(snap_path, dtype="<f4", mode="r",
                                   shape=(self.nsnap, len(FIELDS)) + m.shape)
        else:
            times = np.zeros(0, dtype=TIME_RECORD)
            self._data = np.zeros((0, len(FIELDS)) + m.shape, dtype="<f4")
        self.times = times["t"].astype(np.float32)
        self.dts = times["dt"].astype(np.float32)
        bad = np.flatnonzero(~np.isfinite(self.times) | ~np.isfinite(self.dts))
        if bad.size:
            b = int(bad[0])
            raise RunFileError(f"{time_path}: snapshot {b + 1} has t = {self.times[b]!s}, dt = {self.dts[b]!s}: a complete "
                               "snapshot has a finite time and step (a restart of the solver refuses it too)")
        with np.errstate(over="ignore"):
            stuck = np.flatnonzero((self.dts > 0) & (self.times + self.dts == self.times))
        if stuck.size:
            b = int(stuck[0])
            raise RunFileError(f"{time_path}: snapshot {b + 1} has t = {self.times[b]!s}, which a step of dt = "
                               f"{self.dts[b]!s} cannot advance: the record is damaged (a restart refuses it too)")
        self.snapshot_path = snap_path
        self.earlier, self.earlier_reason = self._earlier_run()
        if self.earlier:
            warnings.warn(EarlierRunWarning(
                f"{snap_path}: snapshot{'s' if self.earlier < self.nsnap else ''} {self.earlier}"
                + (f" to {self.nsnap}" if self.earlier < self.nsnap else "")
                + f" come{'' if self.earlier < self.nsnap else 's'} from an earlier run, not from the run of input.txt:"
                f" {self.earlier_reason}; a fresh run or a shorter restart leaves the later snapshots of a longer"
                " run behind its own (read as they are; run.earlier names the first)"), stacklevel=3)
        # A snapshot being written by a run that goes on is not one that a stopped run left.
        self.writing = run_in_progress(self.directory)
        if self.incomplete:
            path, p, stopped, rest = self.incomplete
            if self.writing is not None:
                by = f" (process {self.writing})" if self.writing else ""
                why = f"the run that holds {LOCK}{by} is writing it now"
            else:
                why = stopped
            self.incomplete = (f"{path}: snapshot {p} is incomplete: {why}; reading the {p - 1} complete snapshot"
                               f"{'s' if p != 2 else ''} before it{rest}")
            warnings.warn(IncompleteSnapshotWarning(self.incomplete), stacklevel=3)

    def _earlier_run(self):
        """(first, why): the first snapshot that the run of input.txt cannot have written, as a run
        writes them: their times grow, and it ends at t = nsnap * tsnap (at most a step and a half
        past it). (None, None) when every snapshot fits, or there is no input.txt to go by.
        Records of snapshots never written (dt = 0) are passed over."""
        path = os.path.join(self.directory, INPUT)
        if not self.nsnap or not os.path.isfile(path):
            return None, None
        from .parameters import values_used
        try:
            io = values_used(path, self.mesh)["io"]
        except Exception:  # an input.txt the solver would refuse says nothing of the snapshots
            return None, None
        t, dt = self.times.astype(np.float64), self.dts.astype(np.float64)
        written = np.flatnonzero(dt > 0)
        back = written[1:][np.diff(t[written]) <= 0]
        end = np.float64(np.float32(np.float64(io["nsnap"]) * np.float64(np.float32(io["tsnap"]))))
        late = written[t[written] > end + 2 * dt[written]]
        firsts = []
        if back.size:
            s = int(back[0]) + 1
            before = int(written[np.searchsorted(written, s - 1) - 1]) + 1
            firsts.append((s, f"snapshot {s} (t = {self.times[s - 1]:.7g}) is not later than snapshot {before} "
                              f"(t = {self.times[before - 1]:.7g})"))
        if late.size:
            s = int(late[0]) + 1
            firsts.append((s, f"snapshot {s} has t = {self.times[s - 1]:.7g}, but the run ends at nsnap * tsnap = "
                              f"{io['nsnap']} * {np.float32(io['tsnap']):.7g}"))
        return min(firsts) if firsts else (None, None)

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

    def to_xarray(self, centred=False, chunks=None):
        """All snapshots as an xarray Dataset: the eight fields with dimensions (time, z, y, x), each
        spatial dimension named by the field's position (x for centres, x_face for x-faces, and so
        on) with its coordinates, time and dt along time, the mesh, box and the parameters the run
        used as attributes. The data are views of the memory-mapped "snapshot.dat": opening
        allocates nothing large, values are read when used. centred=True: every field at the cell
        centres, dimensions (time, z, y, x), interpolated lazily by the solver's sixth-order
        operators, in dask chunks of a snapshot and a block of planes where python3-dask is
        installed, so that a reduction holds a few chunks at a time. `chunks` ("auto", or a dict of
        chunk sizes by dimension) chunks the staggered view too; chunks=False keeps dask out of
        both (labelled.py). Needs python3-xarray."""
        from .labelled import run_dataset
        return run_dataset(self, centred, chunks)

    def to_yt(self, s=None, fields=None, **units):
        """Snapshot s (the last by default) as a yt dataset (python3-yt): the fields at the cell
        centres, named and with units, for yt.SlicePlot, projections and profiles (ytdata.py)."""
        return self.snapshot(self.nsnap if s is None else s).to_yt(fields, **units)

    def history(self):
        """The run's "history.txt" (written when nhist or thist is set in group io) as a pandas
        DataFrame: one row per line, a column per quantity (history.py)."""
        from .history import read_history
        return read_history(self.directory, self.restart_time())

    def restart_time(self):
        """The time a restart of this directory starts from: that of snapshot iread of input.txt,
        or of the last complete snapshot (-inf when there is none). The record files (history,
        slices) are read as such a restart takes them."""
        s = self.nsnap
        path = os.path.join(self.directory, INPUT)
        if os.path.isfile(path):
            from .parameters import values_used
            try:
                iread = int(values_used(path, self.mesh)["io"]["iread"])
            except Exception:  # an input.txt the solver would refuse names no restart
                iread = 0
            if 1 <= iread <= self.nsnap:
                s = iread
        return float(self.times[s - 1]) if s else -float("inf")

    def slice_planes(self):
        """The planes of the run's slice files: ["x1", "z17", ...]."""
        from .slices import plane_names
        return plane_names(self.directory)

    def slices(self, plane, field=None):
        """The slices of `plane` ("z17", or ("z", 17)) as xarray, backed by the memory map of the
        slice file: a DataArray (time, v, h) of `field`, or a Dataset of every field the file
        holds (slices.py). Needs python3-xarray."""
        from .slices import dataarray, dataset
        return dataset(self, plane) if field is None else dataarray(self, plane, field)

    def derived(self, name, s=None):
        """Derived quantity `name` (speed, babs, divb, ekin, emag) as an xarray DataArray at the
        cell centres: of every snapshot (time, z, y, x), or of snapshot s (z, y, x); formed lazily
        with the solver's operators, with the run's coordinates, times and units."""
        from .labelled import derived_array
        return derived_array(self, name, s)

    def __repr__(self):
        m = self.mesh
        return f"<run {self.directory}: {m.mx} x {m.my} x {m.mz} mesh, {self.nsnap} snapshots>"


def open_run(directory="."):
    """Opens the run in `directory`; RunFileError names the file that is missing or does not fit."""
    return Run(directory)
