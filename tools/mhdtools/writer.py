"""Writing a state built in numpy as a snapshot, so that the solver starts from it with `iread` = 1.

    mesh = Mesh(64, 64, 1)
    state = initial.orszag_tang(mesh)                 # or any dict of the eight fields
    write_initial("mycase", mesh, state, dt=1e-3)      # snapshot.dat, time.dat, grid.nml
    write_input("mycase", mesh, tsnap=0.05, nsnap=10)  # input.txt with iread = 1

A state maps each name of FIELDS to an array of shape (mz, my, mx) (element (i, j, k) at
[k-1, j-1, i-1]) or to anything that broadcasts to it, a number for a uniform field. Each component
sits where it lives: Mesh.grid("xface") gives the coordinates of px and bx, and so on.
"""
import os

import numpy as np

from . import namelist, parameters
from .mesh import FIELDS, Mesh
from .files import RunFileError
from .reader import TIME_RECORD, pending_record

__all__ = ["write_snapshot", "write_initial", "write_input"]


def _fields(mesh, state):
    missing = [f for f in FIELDS if f not in state]
    unknown = [f for f in state if f not in FIELDS]
    if missing or unknown:
        raise KeyError(f"a state holds exactly the fields {', '.join(FIELDS)}"
                       + (f"; missing: {', '.join(missing)}" if missing else "")
                       + (f"; unknown: {', '.join(unknown)}" if unknown else ""))
    out = []
    for f in FIELDS:
        a = np.asarray(state[f])
        try:
            a = np.broadcast_to(a, mesh.shape)
        except ValueError:
            raise ValueError(f"field {f} of shape {a.shape} does not fit the mesh: a field has shape "
                             f"(mz, my, mx) = {mesh.shape}") from None
        out.append(np.ascontiguousarray(a, dtype="<f4"))
    return out


def _write_at(path, offset, data):
    """Writes bytes at `offset`, creating the file and keeping what else it holds, and puts them on
    disk before it returns."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o666)
    try:
        view = memoryview(np.ascontiguousarray(data).reshape(-1).view(np.uint8))
        while view:
            n = os.pwrite(fd, view, offset)
            view, offset = view[n:], offset + n
        os.fsync(fd)
    finally:
        os.close(fd)


def write_snapshot(directory, mesh, state, t=0.0, dt=0.01, number=1):
    """Writes `state` as snapshot `number` with its time t and time step dt, as the solver does:
    "grid.nml" is rewritten, record `number` of "time.dat" and the eight records of the snapshot in
    "snapshot.dat" are written, every other record is kept. Refuses a "grid.nml" of another mesh,
    whose snapshots the new one would garble."""
    if int(number) != number or number < 1:
        raise ValueError(f"snapshot number {number}: snapshots are numbered from 1")
    number = int(number)
    fields = _fields(mesh, state)
    os.makedirs(directory, exist_ok=True)
    grid_path = os.path.join(directory, "grid.nml")
    snap_path = os.path.join(directory, "snapshot.dat")
    if os.path.exists(snap_path) and os.path.exists(grid_path):
        old = Mesh.from_file(grid_path)
        if old != mesh:
            raise RunFileError(f"{grid_path}: holds a {old.mx} x {old.my} x {old.mz} mesh; a snapshot of "
                               f"a {mesh.mx} x {mesh.my} x {mesh.mz} mesh would garble the others")
    with open(grid_path, "w") as f:
        f.write(mesh.to_text())
    # The solver's commit: the time record is marked as being written before the fields change,
    # and holds t and dt only once all eight fields are on disk.
    time_path, at = os.path.join(directory, "time.dat"), (number - 1) * TIME_RECORD.itemsize
    _write_at(time_path, at, pending_record())
    base = (number - 1) * len(FIELDS) * mesh.record_bytes
    for n, a in enumerate(fields):
        _write_at(snap_path, base + n * mesh.record_bytes, a)
    record = np.zeros(1, dtype=TIME_RECORD)
    record["t"], record["dt"] = np.float32(t), np.float32(dt)
    _write_at(time_path, at, record)


def write_initial(directory, mesh, state, t=0.0, dt=0.01, overwrite=False):
    """Starts a run directory with `state` as its only snapshot, number 1. An existing
    "snapshot.dat" or "time.dat" is an error unless `overwrite`, which removes them first."""
    _fields(mesh, state)
    old = [p for p in (os.path.join(directory, n) for n in ("snapshot.dat", "time.dat")) if os.path.exists(p)]
    if old and not overwrite:
        raise FileExistsError(f"{old[0]}: already there; pass overwrite=True to replace the run")
    for p in old:
        os.remove(p)
    write_snapshot(directory, mesh, state, t, dt, 1)


def _group(name, values):
    body = "".join(f" {k} = {_value(v)}\n" for k, v in values.items())
    return f"&{name}\n{body}/\n"


def _value(v):
    if isinstance(v, list):
        return ", ".join(_value(x) for x in v)
    if isinstance(v, str):
        return f"'{v}'"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return f"'{v}'"
    return namelist.real_text(v)


def write_input(directory, mesh, iread=1, tsnap=0.1, nsnap=10, iwrite=None, mhd=None, timestp=None,
                init=None, init_model=None, comment=None, io=None):
    """Writes "input.txt" for a run on `mesh` that restarts from snapshot `iread`: all six groups,
    with `mhd`, `timestp`, `init` and `init_model` dicts of the variables to set (others keep the
    solver's defaults), and `io` a dict of further variables of group io (nhist, thist, ...). The run ends at t = nsnap*tsnap, counted from 0 also after a restart.
    Integers are written as integers, everything else as the shortest decimal of its float32.
    A value the solver would not read (an unknown name, a real that is not finite or beyond
    float32, an integer beyond 32 bits or with a fraction) raises ValueError or TypeError naming the
    group and variable, and no file is written."""
    io = dict({"iread": iread, "tsnap": tsnap, "nsnap": nsnap}, **(io or {}))
    if iwrite is not None:
        io["iwrite"] = iwrite
    grid = {"mx": mesh.mx, "my": mesh.my, "mz": mesh.mz, "sx": mesh.sx, "sy": mesh.sy, "sz": mesh.sz}
    groups = {"grid": grid, "mhd": mhd or {}, "io": io, "timestp": timestp or {}, "init": init or {},
              "init_model": init_model or {}}
    checked = {g: parameters.check_group(g, v) for g, v in groups.items()}
    text = "".join("! " + line + "\n" for line in (comment or "").splitlines())
    text += "".join(_group(g, v) for g, v in checked.items())
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "input.txt")
    with open(path, "w") as f:
        f.write(text)
    return path
