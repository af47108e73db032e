"""The history file "history.txt" of a run: a row of volume integrals and extrema every `nhist`
steps, at the first step past every multiple of `thist` and at every snapshot.

    h = mhdtools.open_run("run/example").history()     # a pandas DataFrame, one row per line
    h.plot(x="t", y=["ekin", "emag", "eint"])

The file is a text table of fixed-width columns with a header line that starts with '#':
numpy.loadtxt, numpy.genfromtxt(names=True), gnuplot and this module read it; every value reads back
to the bits the solver had (float32 values with 9 significant digits, doubles with 17).

Columns (the volume integrals are exact sums of float32 values times dV = dx dy dz; centred values
are the means of the two faces of a cell, the second-order xup1, ...; all rounded to float32 where
the solver stores them):

    t, it, dt          time, step count (continued over restarts), time step
    mass               sum(rho) dV
    px, py, pz         sum(px) dV, ... (each component over its own faces)
    ekin               sum(float32(|pc|^2 / (2 rho))) dV, pc the centred momentum
    emag               sum(float32(bx^2 + by^2 + bz^2)) dV / 2 (each component at its own face)
    eint, etot         sum(e) dV, (ekin + emag) + eint
    urms, brms         sqrt(sum(float32(|pc|^2 / rho^2)) / N), sqrt(sum(float32(bx^2 + by^2 + bz^2)) / N)
    bmax               max |Bc|, Bc the centred field
    divbmax            max |ddxup(bx) + ddyup(by) + ddzup(bz)| (sixth order, as mhdtools.derived.divb)
    machmax            max sqrt(u^2 / cs^2), u^2 = |pc|^2 / rho^2, cs^2 = gamma (gamma - 1) e / rho (1 when gamma = 1)
    alfvenmax          max sqrt(u^2 rho / |Bc|^2)
                       (both 0 where u = 0, infinite where the gas moves and cs or Bc is 0)
    power              only in a run with a forcing (group force): the box mean of the work the
                       forcing did per unit time and volume over the step before the row (0 at t = 0);
                       sum(power * dt) over rows every step is the energy it put in

`row_of(snapshot)` forms the same values from a snapshot with numpy, bit for bit.
"""
import math
import os

import numpy as np

from .files import HISTORY, RunFileError, kept_records
from .stagger import divergence

__all__ = ["COLUMNS", "FORCED_COLUMNS", "FILE", "ROW_BYTES", "FORCED_ROW_BYTES", "header", "read_history", "row_of"]

FILE = HISTORY
COLUMNS = ("t", "it", "dt", "mass", "px", "py", "pz", "ekin", "emag", "eint", "etot", "urms", "brms", "bmax",
           "divbmax", "machmax", "alfvenmax")
# The columns of a run with a forcing.
FORCED_COLUMNS = COLUMNS + ("power",)
_F32 = ("t", "dt", "bmax", "divbmax", "machmax", "alfvenmax")
_FLT_MAX = float(np.finfo(np.float32).max)


# The width of each column, as the solver writes them: float32 values in 16 characters, doubles in
# 25, the step count in 12; a row (and the header) is the columns and a line feed. A run with a
# forcing writes one column more, the injected power (a double).
_WIDTH = {n: (12 if n == "it" else 16 if n in _F32 else 25) for n in FORCED_COLUMNS}
ROW_BYTES = sum(_WIDTH[n] for n in COLUMNS) + 1
FORCED_ROW_BYTES = ROW_BYTES + _WIDTH["power"]


def header(forced=False):
    """The header line the solver writes: the column names right-aligned in the columns, '#' first;
    with `forced`, that of a run with a forcing."""
    columns = FORCED_COLUMNS if forced else COLUMNS
    first = "#" + columns[0].rjust(_WIDTH[columns[0]] - 1)
    return first + "".join(n.rjust(_WIDTH[n]) for n in columns[1:]) + "\n"


def _refuse(path, what):
    raise RunFileError(f"{path}: {what}") from None


def _rows(path, data):
    """The columns and the whole rows of the history text `data` (bytes), checked as the solver
    checks the file it continues: its own header (of a run with or without a forcing), rows of its
    length each ending in a line feed; a row cut short at the end (a run stopped while writing it)
    is left out."""
    if not data:
        return COLUMNS, []  # an empty file, which a run makes anew
    for columns, size in ((COLUMNS, ROW_BYTES), (FORCED_COLUMNS, FORCED_ROW_BYTES)):
        if data[:size] == header(columns is FORCED_COLUMNS).encode():
            break
    else:
        first = data.split(b"\n", 1)[0]
        if first.endswith(b"\r") and first[:-1] + b"\n" in (header().encode(), header(True).encode()):
            _refuse(path, "its lines end in CR LF, not in a line feed as the solver writes them (and the solver does not "
                          "continue such a file); convert it back, e.g. with dos2unix")
        _refuse(path, "not a history file of the solver (its first line is not the header '# t it dt ...' that the "
                      "solver writes)")
    n = (len(data) - size) // size
    rows = [data[size * (r + 1):size * (r + 2)] for r in range(n)]
    for r, row in enumerate(rows):
        if row.find(b"\n") != size - 1 or b"\r" in row or len(row.split()) != len(columns):
            _refuse(path, f"row {r + 1} cannot be read (a row is {size} bytes of {len(columns)} numbers ending in a "
                          "line feed)")
    return columns, rows


def read_history(path, restart=math.inf):
    """The history file `path` (or the run directory holding it) as a pandas DataFrame with a
    column per quantity, in file order; float32 columns as float32, `it` as int64. Without pandas
    (python3-pandas), a numpy structured array with the same fields. A file the solver would not
    continue raises RunFileError naming the file and the row. A row whose time is not a number, or
    not later than the one before, ends the rows (files.kept_records): damage when a row before
    `restart` (the time a restart would start from) follows it."""
    if os.path.isdir(path):
        path = os.path.join(path, FILE)
    if not os.path.isfile(path):
        raise RunFileError(f"{path}: no such file (a run writes it when nhist or thist is set in group io)")
    with open(path, "rb") as f:
        columns, rows = _rows(path, f.read())
    names = list(columns)
    dtype = [(n, np.int64 if n == "it" else np.float64) for n in names]
    text = [row.decode("ascii", errors="replace") for row in rows]
    try:
        data = np.loadtxt(text, dtype=dtype, ndmin=1) if text else np.zeros(0, dtype=dtype)
    except ValueError:
        for r, line in enumerate(text):
            for n, v in zip(names, line.split()):
                try:
                    int(v) if n == "it" else float(v)
                except ValueError:
                    _refuse(path, f"row {r + 1} cannot be read (its column {n} is {v!r})")
        raise
    data = data[:kept_records(path, data["t"].astype(np.float32), restart, "row")]
    cols = {n: (data[n].astype(np.float32) if n in _F32 else data[n]) for n in names}
    try:
        import pandas as pd
    except ImportError:
        out = np.zeros(len(data), dtype=[(n, cols[n].dtype) for n in names])
        for n in names:
            out[n] = cols[n]
        return out
    return pd.DataFrame(cols, columns=names)


def _max(a):
    a = np.asarray(a, dtype=np.float32).ravel()
    a = a[~np.isnan(a)]
    return np.float32(max(_FLT_MAX * -1.0, float(a.max())) if a.size else -_FLT_MAX)


def _sum(a):
    return math.fsum(np.asarray(a, dtype=np.float64).ravel())


def row_of(state, mesh=None, gamma=5.0 / 3.0, it=0):
    """The history row of a state (a Snapshot, or a dict of the eight fields with `mesh`) as a
    dict of the columns, formed as the solver forms them; `gamma` as in group mhd."""
    mesh = mesh if mesh is not None else state.mesh
    f = {n: np.asarray(state[n], dtype=np.float32) for n in ("rho", "px", "py", "pz", "e", "bx", "by", "bz")}
    d = {n: v.astype(np.float64) for n, v in f.items()}

    def up1(n, axis):  # the mean of the face below and the face above the cell, rounded to float32
        return (0.5 * (d[n] + np.roll(d[n], -1, axis))).astype(np.float32).astype(np.float64)
    rho = d["rho"]
    pxc, pyc, pzc = up1("px", 2), up1("py", 1), up1("pz", 0)
    p2 = pxc * pxc + pyc * pyc + pzc * pzc
    ekin = (0.5 * p2 / rho).astype(np.float32)
    u2 = p2 / (rho * rho)
    bxc, byc, bzc = up1("bx", 2), up1("by", 1), up1("bz", 0)
    b2c = bxc * bxc + byc * byc + bzc * bzc
    b2 = (d["bx"] * d["bx"] + d["by"] * d["by"] + d["bz"] * d["bz"]).astype(np.float32)
    g = np.float64(np.float32(gamma))
    cs2 = 1.0 if np.float32(gamma) == 1 else g * (g - 1.0) * d["e"] / rho
    with np.errstate(divide="ignore", invalid="ignore"):
        # At rest the Mach numbers are 0, also in a cold gas or where the field vanishes.
        mach = np.sqrt(np.where(u2 == 0, 0.0, u2 / cs2)).astype(np.float32)
        alfven = np.sqrt(np.where(u2 == 0, 0.0, u2 * rho / b2c)).astype(np.float32)
    divb = divergence(f["bx"], f["by"], f["bz"], mesh)
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    zones = float(mesh.mx) * float(mesh.my) * float(mesh.mz)
    t = getattr(state, "t", np.float32(0))
    dt = getattr(state, "dt", np.float32(0))
    r = {"t": np.float32(t), "it": it, "dt": np.float32(dt)}
    r["mass"] = _sum(f["rho"]) * dv
    for n in ("px", "py", "pz"):
        r[n] = _sum(f[n]) * dv
    r["ekin"] = _sum(ekin) * dv
    sb2 = _sum(b2)
    r["emag"] = 0.5 * sb2 * dv
    r["eint"] = _sum(f["e"]) * dv
    r["etot"] = (r["ekin"] + r["emag"]) + r["eint"]
    r["urms"] = math.sqrt(_sum(u2.astype(np.float32)) / zones)
    r["brms"] = math.sqrt(sb2 / zones)
    r["bmax"] = _max(np.sqrt(b2c).astype(np.float32))
    r["divbmax"] = _max(np.abs(divb))
    r["machmax"] = _max(mach)
    r["alfvenmax"] = _max(alfven)
    return r
