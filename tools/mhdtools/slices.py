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

from .files import RunFileError
from .mesh import POSITION as FIELD_POSITION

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

    def __init__(self, path):
        self.path = path
        size = os.path.getsize(path)
        head = np.fromfile(path, dtype=HEADER, count=1) if size >= HEADER.itemsize else np.zeros(0, HEADER)
        if len(head) == 0 or head["magic"][0] != b"MHDSLICE":
            raise RunFileError(f"{path}: not a slice file of the solver (it does not begin with MHDSLICE)")
        h = head[0]
        self.header_bytes, self.frame_bytes = int(h["header"]), int(h["frame"])
        self.axis, self.index = h["axis"].decode(), int(h["index"])
        self.mesh_size = (int(h["mx"]), int(h["my"]), int(h["mz"]))
        nf = int(h["nf"])
        names = np.fromfile(path, dtype="S8", count=nf, offset=HEADER.itemsize)
        self.fields = [n.rstrip(b"\0").decode() for n in names]
        extent = dict(zip("xyz", self.mesh_size))
        self.h, self.v = _INPLANE[self.axis]
        self.n1, self.n2 = extent[self.h], extent[self.v]
        if self.frame_bytes != 16 + 4 * nf * self.n1 * self.n2:
            raise RunFileError(f"{path}: its frame size does not fit its planes")
        # Frames cut short by a run stopped while writing one are left out.
        self.nframes = max(0, (size - self.header_bytes) // self.frame_bytes)
        frame = np.dtype([("t", "<f4"), ("dt", "<f4"), ("reserved", "<u4", 2),
                          ("data", "<f4", (nf, self.n2, self.n1))])
        if self.nframes:
            self._map = np.memmap(path, dtype=frame, mode="r", offset=self.header_bytes, shape=(self.nframes,))
        else:
            self._map = np.zeros(0, dtype=frame)
        self.times = np.array(self._map["t"], dtype=np.float32)
        self.dts = np.array(self._map["dt"], dtype=np.float32)
        self.frames = self._map["data"]

    def plane(self, field):
        """Frames of `field`: a read-only view (frame, n2, n1) of the memory map."""
        if field not in self.fields:
            raise KeyError(f"{self.path}: holds no '{field}' (it holds {', '.join(self.fields)})")
        return self.frames[:, self.fields.index(field)]


def open_slices(directory, plane):
    """The slice file of `plane` ("z17", or ("z", 17)) in the run directory."""
    if not isinstance(plane, str):
        plane = f"{plane[0]}{int(plane[1])}"
    path = os.path.join(directory, f"slice_{plane}.dat")
    if not os.path.isfile(path):
        have = plane_names(directory)
        raise RunFileError(f"{path}: no such file (the run's slices: {', '.join(have) if have else 'none'}; a run "
                           "writes them when tslice and a plane are set in group io)")
    return SliceFile(path)


def dataarray(run, plane, field):
    """The frames of one field of a plane as an xarray DataArray (time, v, h) backed by the memory
    map, with the coordinates of the field's position and the plane's coordinate."""
    import xarray as xr
    from .labelled import DIMS, UNITS
    s = open_slices(run.directory, plane)
    pos = POSITION[field]
    dims3 = DIMS[pos]                      # (z..., y..., x...) names of this position
    coords = dict(zip("xyz", run.mesh.coords(pos)))
    names = dict(zip("zyx", dims3))        # axis letter -> dimension name
    dims = ("time", names[s.v], names[s.h])
    c = {"time": ("time", s.times), "dt": ("time", s.dts),
         names[s.h]: coords[s.h], names[s.v]: coords[s.v],
         names[s.axis]: coords[s.axis][s.index - 1]}
    attrs = {"position": pos, "plane": f"{s.axis}{s.index}", "units": UNITS.get(field, ""), "file": s.path}
    return xr.DataArray(s.plane(field), dims=dims, coords=c, name=field, attrs=attrs)


def dataset(run, plane):
    import xarray as xr
    s = open_slices(run.directory, plane)
    return xr.Dataset({f: dataarray(run, plane, f) for f in s.fields})
