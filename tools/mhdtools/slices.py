"""The slice files of a run: chosen fields on chosen planes at the first step past every multiple
of `tslice` (group io), one file per plane, "slice_z17.dat" for the z plane of index 17.

    run = mhdtools.open_run("run/example")
    run.slice_planes()                     # ["x1", "z17"]
    bz = run.slices("z17", "bz")           # DataArray (time, y, x), a view of the memory map
    ds = run.slices("z17")                 # every field of the file as a Dataset

Layout (little-endian): a header of H bytes, "MHDSLICE", int32 H, int32 frame bytes F, the axis
letter and three zero bytes, int32 plane index (1 .. m), int32 mx, my, mz, int32 number of fields
nf, nf names of 8 bytes, zero bytes up to H; then frame n at byte H + n F: float32 t, float32 dt,
8 zero bytes, and the nf planes of n1 x n2 float32 values, the first in-plane axis fastest (x, y for
a z plane; x, z for a y plane; y, z for an x plane). Each field lies at its own place on the mesh
(bz of the z plane k at the z-face k - 1/2); babs, divb and uabs at the cell centres, the current
jx, jy, jz on the cell edges.
"""
import glob
import os
import re

import numpy as np

from .files import GRID, RunFileError, kept_records
from .mesh import POSITION as FIELD_POSITION, Mesh, MeshError

__all__ = ["SliceFile", "open_slices", "plane_names", "HEADER"]

HEADER = np.dtype([("magic", "S8"), ("header", "<i4"), ("frame", "<i4"), ("axis", "S1"), ("pad", "S3"),
                   ("index", "<i4"), ("mx", "<i4"), ("my", "<i4"), ("mz", "<i4"), ("nf", "<i4")])
_INPLANE = {"x": ("y", "z"), "y": ("x", "z"), "z": ("x", "y")}
# Where each quantity a slice file may hold lives: the evolved fields at their own places.
POSITION = dict(FIELD_POSITION, babs="centre", divb="centre", uabs="centre", jx="xedge", jy="yedge", jz="zedge")


def plane_names(directory):
    """The planes of the slice files in `directory`, as "x1", "z17", ..."""
    names = []
    for path in glob.glob(os.path.join(directory, "slice_*.dat")):
        m = re.fullmatch(r"slice_([xyz])(\d+)\.dat", os.path.basename(path))
        if m:
            names.append((m.group(1), int(m.group(2))))
    return [f"{a}{n}" for a, n in sorted(names)]


class SliceFile:
    """One slice file, memory-mapped: .axis, .index, .fields, .times, .dts, .frames (a read-only
    array (frame, field, n2, n1)), .plane(field) (frame, n2, n1)."""

    def __init__(self, path, mesh=None, restart=float("inf")):
        """Reads the header of the slice file `path`, checked as the solver checks the file it
        continues, and against `mesh` (the run's, from grid.nml) when given; RunFileError names the
        file and what does not fit. The frames end as a restart at time `restart` takes them
        (files.kept_records)."""
        self.path = path
        size = os.path.getsize(path)
        head = np.fromfile(path, dtype=HEADER, count=1) if size >= HEADER.itemsize else np.zeros(0, HEADER)
        if len(head) == 0 or head["magic"][0] != b"MHDSLICE":
            raise RunFileError(f"{path}: not a slice file of the solver (it does not begin with MHDSLICE)")
        h = head[0]
        self.header_bytes, self.frame_bytes = int(h["header"]), int(h["frame"])
        nf = int(h["nf"])
        if not 1 <= nf <= len(POSITION):
            raise RunFileError(f"{path}: its header gives {nf} fields; a slice file holds 1 to {len(POSITION)}")
        if self.header_bytes != (HEADER.itemsize + 8 * nf + 15) // 16 * 16 or size < self.header_bytes:
            raise RunFileError(f"{path}: its header size {self.header_bytes} does not fit its {nf} fields"
                               + (f" (the file holds {size} bytes)" if size < self.header_bytes else ""))
        if h["axis"] not in (b"x", b"y", b"z"):
            raise RunFileError(f"{path}: its header gives the plane normal {h['axis']!r}, not x, y or z")
        self.axis, self.index = h["axis"].decode(), int(h["index"])
        self.mesh_size = (int(h["mx"]), int(h["my"]), int(h["mz"]))
        extent = dict(zip("xyz", self.mesh_size))
        if min(self.mesh_size) < 1 or not 1 <= self.index <= extent[self.axis]:
            raise RunFileError(f"{path}: its header gives plane {self.axis} = {self.index} of a "
                               f"{' x '.join(map(str, self.mesh_size))} mesh")
        if mesh is not None and self.mesh_size != (mesh.mx, mesh.my, mesh.mz):
            raise RunFileError(f"{path}: holds slices of a {' x '.join(map(str, self.mesh_size))} mesh, but grid.nml "
                               f"gives {mesh.mx} x {mesh.my} x {mesh.mz}: the file is of another run")
        raw = np.fromfile(path, dtype=np.uint8, count=self.header_bytes)
        names = [bytes(raw[HEADER.itemsize + 8 * q:HEADER.itemsize + 8 * q + 8]).rstrip(b"\0") for q in range(nf)]
        self.fields = [n.decode("ascii", errors="replace") for n in names]
        unknown = [f for f in self.fields if f not in POSITION]
        if unknown or raw[HEADER.itemsize + 8 * nf:].any() or raw[17:20].any():
            what = f"the field {unknown[0]!r}, which the solver does not write" if unknown else "bytes that should be 0"
            raise RunFileError(f"{path}: its header holds {what}: not a slice file of this solver, or a damaged one")
        self.h, self.v = _INPLANE[self.axis]
        self.n1, self.n2 = extent[self.h], extent[self.v]
        if self.frame_bytes != 16 + 4 * nf * self.n1 * self.n2:
            raise RunFileError(f"{path}: its frame size {self.frame_bytes} does not fit its planes "
                               f"({nf} fields of {self.n1} x {self.n2}: {16 + 4 * nf * self.n1 * self.n2} bytes)")
        # Frames cut short by a run stopped while writing one are left out.
        self.nframes = max(0, (size - self.header_bytes) // self.frame_bytes)
        frame = np.dtype([("t", "<f4"), ("dt", "<f4"), ("reserved", "<u4", 2),
                          ("data", "<f4", (nf, self.n2, self.n1))])
        if self.nframes:
            self._map = np.memmap(path, dtype=frame, mode="r", offset=self.header_bytes, shape=(self.nframes,))
        else:
            self._map = np.zeros(0, dtype=frame)
        kept = kept_records(path, self._map["t"], restart, "frame")
        if kept < self.nframes:
            self.nframes, self._map = kept, self._map[:kept]
        self.times = np.array(self._map["t"], dtype=np.float32)
        self.dts = np.array(self._map["dt"], dtype=np.float32)
        self.frames = self._map["data"]

    def plane(self, field):
        """Frames of `field`: a read-only view (frame, n2, n1) of the memory map."""
        if field not in self.fields:
            raise KeyError(f"{self.path}: holds no '{field}' (it holds {', '.join(self.fields)})")
        return self.frames[:, self.fields.index(field)]


def open_slices(directory, plane, mesh=None, restart=float("inf")):
    """The slice file of `plane` ("z17", or ("z", 17)) in the run directory, checked against `mesh`
    (default: the mesh of the directory's grid.nml, when it has one)."""
    if not isinstance(plane, str):
        plane = f"{plane[0]}{int(plane[1])}"
    path = os.path.join(directory, f"slice_{plane}.dat")
    if not os.path.isfile(path):
        have = plane_names(directory)
        raise RunFileError(f"{path}: no such file (the run's slices: {', '.join(have) if have else 'none'}; a run "
                           "writes them when tslice and a plane are set in group io)")
    grid = os.path.join(directory, GRID)
    if mesh is None and os.path.isfile(grid):
        try:
            mesh = Mesh.from_file(grid)
        except MeshError as err:
            raise RunFileError(str(err)) from None
    s = SliceFile(path, mesh, restart)
    if f"{s.axis}{s.index}" != plane:
        raise RunFileError(f"{path}: its header gives the plane {s.axis}{s.index}, not {plane}")
    return s


def dataarray(run, plane, field, s=None):
    """The frames of one field of a plane as an xarray DataArray (time, v, h) backed by the memory
    map, with the coordinates of the field's position and the plane's coordinate (s: the plane's
    SliceFile, when it is open already)."""
    import xarray as xr
    from .labelled import DIMS, UNITS, StaggeredVariable
    s = s or open_slices(run.directory, plane, run.mesh, run.restart_time())
    pos = POSITION[field]
    dims3 = DIMS[pos]                      # (z..., y..., x...) names of this position
    coords = dict(zip("xyz", run.mesh.coords(pos)))
    names = dict(zip("zyx", dims3))        # axis letter -> dimension name
    dims = ("time", names[s.v], names[s.h])
    c = {"time": ("time", s.times), "dt": ("time", s.dts),
         names[s.h]: coords[s.h], names[s.v]: coords[s.v],
         names[s.axis]: coords[s.axis][s.index - 1]}
    attrs = {"position": pos, "plane": f"{s.axis}{s.index}", "units": UNITS.get(field, ""), "file": s.path}
    # Arithmetic with a field of another position is refused, as in the snapshots' view.
    return xr.Dataset({field: StaggeredVariable(dims, s.plane(field), attrs)}, coords=c)[field]


def dataset(run, plane):
    import xarray as xr
    s = open_slices(run.directory, plane, run.mesh, run.restart_time())
    return xr.Dataset({f: dataarray(run, plane, f, s) for f in s.fields})
