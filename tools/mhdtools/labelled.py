"""Runs and snapshots as xarray Datasets (python3-xarray), for analysis code built on labelled arrays.

    ds = mhdtools.open_run("run/example").to_xarray()
    ds.bz.isel(time=-1).sel(z_face=0.5, method="nearest").plot()   # bz lives on the z-faces

Each field keeps its place on the staggered mesh in the names of its dimensions: rho and e have
(z, y, x), px and bx (z, y, x_face), py and by (z, y_face, x), pz and bz (z_face, y, x), each with its
coordinates (x_face = x - dx/2, ...). A run's Dataset adds the dimension time in front, with the
coordinates time, dt and snapshot (the number from 1). The data are views of the memory map of
"snapshot.dat": opening copies nothing, and values are read from the file when they are used.

Arithmetic between fields at different places (ds.bx * ds.by, ds.rho + ds.bx) raises
MixedPositionsError before anything is made: broadcast over the dimensions of both (x and x_face,
y and y_face) it would be a 6-D array, 17 GB at 64^3. (numpy's functions called on two such
DataArrays, np.multiply(ds.bx, ds.by), are not intercepted.)

The centred view (run.to_xarray(centred=True)) has every field at the cell centres, dimensions
(time, z, y, x) for all eight, so that arithmetic across fields stays three-dimensional:

    c = run.to_xarray(centred=True)
    ekin = 0.5 * (c.px**2 + c.py**2 + c.pz**2) / c.rho          # (time, z, y, x)

A face field is moved to the centres by the solver's sixth-order interpolation (xup(px), yup(py),
zup(pz), ...; stagger.py), with the solver's bits. The view is lazy: a selection computes only the
snapshots and z planes it needs, a block of planes at a time, and nothing is kept.

Data larger than memory: with python3-dask the centred view is in dask chunks (chunked.py).

The attributes are the values the run used: "grid.nml" for the mesh and box, and the groups of
"input.txt" with the solver's defaults and derivations applied (iwrite = iread + 1, nprint from the
mesh, reals as the float32 values the solver holds).
"""
import os

import numpy as np
import xarray as xr

from . import namelist, parameters
from .mesh import FIELDS, POSITION, Mesh

from .stagger import A_INT, B_INT, C_INT, xup, yup

__all__ = ["run_dataset", "snapshot_dataset", "derived_array", "DIMS", "UNITS", "LazyArray", "MhdAccessor",
           "MixedPositionsError", "StaggeredVariable"]

# numpy axes (z, y, x) named for each position.
DIMS = {"centre": ("z", "y", "x"), "xface": ("z", "y", "x_face"),
        "yface": ("z", "y_face", "x"), "zface": ("z_face", "y", "x"),
        "xedge": ("z_face", "y_face", "x"), "yedge": ("z_face", "y", "x_face"), "zedge": ("z", "y_face", "x_face")}
_LONG = {"rho": "density", "px": "x momentum", "py": "y momentum", "pz": "z momentum",
         "e": "internal energy per volume", "bx": "x magnetic field", "by": "y magnetic field",
         "bz": "z magnetic field"}


# The units of the solver's variables: lengths L in box units, times T, masses M; the field is in
# the units in which the Lorentz force is (curl B) x B, so B^2 is an energy density.
UNITS = {"rho": "M L-3", "px": "M L-2 T-1", "py": "M L-2 T-1", "pz": "M L-2 T-1", "e": "M L-1 T-2",
         "bx": "M1/2 L-1/2 T-1", "by": "M1/2 L-1/2 T-1", "bz": "M1/2 L-1/2 T-1",
         "speed": "L T-1", "babs": "M1/2 L-1/2 T-1", "divb": "M1/2 L-3/2 T-1", "ekin": "M L-1 T-2",
         "emag": "M L-1 T-2", "uabs": "L T-1", "jx": "M1/2 L-3/2 T-1", "jy": "M1/2 L-3/2 T-1",
         "jz": "M1/2 L-3/2 T-1"}


class LazyArray(xr.backends.BackendArray):
    """A float32 array (time, z, y, x) (or (z, y, x) with one_snapshot) whose values come from
    compute(s, planes): the values of snapshot s (from 1) at the z planes `planes` (0-based), shape
    (len(planes), my, mx). Indexing computes only the snapshots and planes selected."""

    def __init__(self, shape, compute, snapshots, one_snapshot=False):
        self.shape, self.dtype = tuple(shape), np.dtype(np.float32)
        self.compute, self.snapshots, self.one = compute, list(snapshots), one_snapshot

    def __getitem__(self, key):
        return xr.core.indexing.explicit_indexing_adapter(
            key, self.shape, xr.core.indexing.IndexingSupport.OUTER, self._raw)

    def _raw(self, key):
        key = ((0,) + tuple(key)) if self.one else tuple(key)
        full = ((len(self.snapshots),) + self.shape[-3:])
        picks = [np.arange(n)[k] for n, k in zip(full, key)]
        drop = [np.ndim(p) == 0 for p in picks]
        t, z, y, x = (np.atleast_1d(p) for p in picks)
        out = np.empty((len(t), len(z), len(y), len(x)), dtype=np.float32)
        for n, s in enumerate(t):
            out[n] = self.compute(self.snapshots[s], z)[:, y][:, :, x]
        out = out[tuple(0 if d else slice(None) for d in drop)]
        return out[0] if self.one and out.ndim == len(self.shape) + 1 else out


def _zup_planes(f, planes):
    """zup(f) at the z planes `planes` only, with the bits of stagger.zup."""
    mz = f.shape[0]
    if mz == 1:
        return np.array(f[planes], dtype=np.float32)
    w0, w1, w2 = (np.float64(w) for w in (A_INT, B_INT, C_INT))
    out = np.empty((len(planes),) + f.shape[1:], dtype=np.float32)
    step = max(1, (1 << 22) // (8 * 6 * f[0].size))
    for lo in range(0, len(planes), step):
        ks = np.asarray(planes[lo:lo + step])
        g = np.asarray(f)[(ks[:, None] + np.arange(-2, 4)) % mz].astype(np.float64)
        out[lo:lo + len(ks)] = (w0 * (g[:, 2] + g[:, 3]) + w1 * (g[:, 1] + g[:, 4])) + w2 * (g[:, 0] + g[:, 5])
    return out


def centred_planes(f, position, planes):
    """Field f of `position` interpolated to the cell centres (the solver's xup, yup or zup) at the
    z planes `planes`."""
    planes = np.asarray(planes, dtype=np.intp)
    if position == "centre":
        return np.array(np.asarray(f)[planes], dtype=np.float32)
    if position == "xface":
        return xup(np.asarray(f)[planes])
    if position == "yface":
        return yup(np.asarray(f)[planes])
    return _zup_planes(f, planes)


def _coords(mesh):
    c = {}
    for position, dims in DIMS.items():
        x, y, z = mesh.coords(position)
        for name, values in zip(dims[::-1], (x, y, z)):
            c.setdefault(name, values)
    return c


def _attrs(run):
    m = run.mesh
    attrs = {"directory": os.path.abspath(run.directory),
             "mx": m.mx, "my": m.my, "mz": m.mz,
             "sx": float(m.sx), "sy": float(m.sy), "sz": float(m.sz),
             "dx": float(m.dx), "dy": float(m.dy), "dz": float(m.dz),
             "box_lower": [float(v) for v in m.lower]}
    path = os.path.join(run.directory, "input.txt")
    if os.path.isfile(path):
        try:
            groups = parameters.values_used(path, m)
        except (OSError, namelist.NamelistError):
            groups = {}
        for g, values in groups.items():
            if g == "grid":
                continue
            for k, v in values.items():
                attrs[f"{g}.{k}"] = v
    return attrs


class MixedPositionsError(ValueError):
    """Arithmetic across fields that lie at different places of the staggered mesh."""


def _mixed(a, b):
    """The pairs of dimensions of one axis (x and x_face, ...) that a and b bring together."""
    dims = set(getattr(a, "dims", ())) | set(getattr(b, "dims", ()))
    return [(c, f"{c}_face") for c in "xyz" if c in dims and f"{c}_face" in dims]


def _refuse_mixed(a, b):
    pairs = _mixed(a, b)
    if pairs:
        where = lambda v: (v.attrs.get("long_name", "a field") + f" {tuple(v.dims)}") if hasattr(v, "dims") else "?"
        shape = dict(zip(a.dims, a.shape), **dict(zip(b.dims, b.shape)))
        raise MixedPositionsError(
            f"{where(a)} and {where(b)} lie at different places of the staggered mesh: arithmetic would broadcast over "
            f"{', '.join(f'{c} and {f}' for c, f in pairs)} to a {len(shape)}-D array of "
            f"{4 * int(np.prod([float(n) for n in shape.values()])):.3g} bytes; take the centred view, "
            "run.to_xarray(centred=True) or ds.mhd.centred(), or move one field to the other's place yourself")


class StaggeredVariable(xr.Variable):
    """A field of the staggered view: the same Variable, but arithmetic with a field that lies
    elsewhere on the mesh (bx * by: dimensions x_face and x, y and y_face) raises
    MixedPositionsError instead of broadcasting the two over the dimensions of both. Selections
    keep the class; results of arithmetic are plain Variables."""

    __slots__ = ()


def _guarded(op):
    def forward(self, other):
        _refuse_mixed(self, other)
        return getattr(xr.Variable, op)(self, other)
    forward.__name__ = op
    return forward


for _op in ("add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "and", "or", "xor", "lt", "le", "gt", "ge",
            "eq", "ne"):
    for _name in (f"__{_op}__", f"__r{_op}__"):
        if hasattr(xr.Variable, _name):
            setattr(StaggeredVariable, _name, _guarded(_name))
StaggeredVariable.__hash__ = None


def _variable(name, dims, data, position=None):
    attrs = {"position": position or POSITION[name], "long_name": _LONG[name], "units": UNITS[name]}
    if position == "centre" and POSITION[name] != "centre":
        attrs["long_name"] += " at the cell centres"
    return StaggeredVariable(dims, data, attrs)


def _lazy(run, compute, snapshots, one, chunks=False, name=""):
    m = run.mesh
    shape = m.shape if one else (len(snapshots),) + m.shape
    lazy = LazyArray(shape, compute, snapshots, one)
    if chunks is not False:
        from .chunked import chunked
        lazy = chunked(lazy, shape, chunks, name)
    return lazy if not isinstance(lazy, LazyArray) else xr.core.indexing.LazilyIndexedArray(lazy)


def _centred(run, name, snapshots, one, chunks=None):
    position = POSITION[name]
    def compute(s, planes):
        return centred_planes(run.field(name, s), position, planes)
    dims = ("z", "y", "x") if one else ("time", "z", "y", "x")
    return _variable(name, dims, _lazy(run, compute, snapshots, one, chunks, name), "centre")


def _view(data, chunks, name):
    if chunks is None or chunks is False:
        return data
    from .chunked import chunked
    return chunked(data, data.shape, chunks, name)


def _time_coords(run, snapshots, one):
    if one:
        s = snapshots[0]
        return {"time": run.times[s - 1], "dt": run.dts[s - 1], "snapshot": np.int32(s)}
    return {"time": ("time", run.times), "dt": ("time", run.dts),
            "snapshot": ("time", np.arange(1, run.nsnap + 1, dtype=np.int32))}


def run_dataset(run, centred=False, chunks=None):
    snapshots = list(range(1, run.nsnap + 1))
    if centred:
        data = {f: _centred(run, f, snapshots, False, chunks) for f in FIELDS}
        coords = {k: v for k, v in _coords(run.mesh).items() if k in ("x", "y", "z")}
    else:
        data = {f: _variable(f, ("time",) + DIMS[POSITION[f]], _view(run._data[:, n], chunks, f))
                for n, f in enumerate(FIELDS)}
        coords = dict(_coords(run.mesh))
    coords.update(_time_coords(run, snapshots, False))
    return xr.Dataset(data, coords, _attrs(run))


def snapshot_dataset(snap, centred=False, chunks=None):
    run = snap.run
    if centred:
        data = {f: _centred(run, f, [snap.number], True, chunks) for f in FIELDS}
        coords = {k: v for k, v in _coords(run.mesh).items() if k in ("x", "y", "z")}
    else:
        data = {f: _variable(f, DIMS[POSITION[f]], _view(run.field(f, snap.number), chunks, f)) for f in FIELDS}
        coords = dict(_coords(run.mesh))
    coords.update(_time_coords(run, [snap.number], True))
    return xr.Dataset(data, coords, _attrs(run))


@xr.register_dataset_accessor("mhd")
class MhdAccessor:
    """ds.mhd.centred(): a Dataset of run.to_xarray() or snapshot.to_xarray() (or a selection of its
    snapshots and fields) with every field at the cell centres, as to_xarray(centred=True) gives it:
    the same lazy values, the solver's interpolation bit for bit, formed from the values the
    Dataset holds."""

    def __init__(self, ds):
        self._ds = ds

    def centred(self):
        ds = self._ds
        if not all(k in ds.attrs for k in ("mx", "my", "mz")) or "snapshot" not in ds.coords:
            raise ValueError("ds.mhd.centred() takes a Dataset of run.to_xarray() or snapshot.to_xarray() "
                             "(its attributes 'mx', 'my', 'mz' and coordinate 'snapshot' describe the mesh and snapshots)")
        extent = {"x": int(ds.attrs["mx"]), "y": int(ds.attrs["my"]), "z": int(ds.attrs["mz"])}
        for dim, n in ds.sizes.items():
            if dim != "time" and n != extent[dim[0]]:
                raise ValueError(f"ds.mhd.centred(): {dim} has {n} of the mesh's {extent[dim[0]]} points; centre the "
                                 "whole mesh, then select")
        one = "time" not in ds.dims
        shape = (extent["z"], extent["y"], extent["x"])
        frames = [None] if one else list(range(ds.sizes["time"]))
        data = {}
        for f in (f for f in FIELDS if f in ds.data_vars):
            var, position = ds[f].variable, POSITION[f]

            def compute(n, planes, var=var, position=position):
                return centred_planes(np.asarray((var if n is None else var[n]).data), position, planes)
            lazy = LazyArray(shape if one else (len(frames),) + shape, compute, frames, one)
            data[f] = _variable(f, ("z", "y", "x") if one else ("time", "z", "y", "x"),
                                xr.core.indexing.LazilyIndexedArray(lazy), "centre")
        coords = {k: ds.coords[k].variable for k in ("time", "dt", "snapshot") if k in ds.coords}
        a = ds.attrs
        mesh = Mesh(a["mx"], a["my"], a["mz"], a.get("sx", 1.0), a.get("sy", 1.0), a.get("sz", 1.0))
        coords.update({k: v for k, v in _coords(mesh).items() if k in ("x", "y", "z")})
        return xr.Dataset(data, coords, dict(ds.attrs))


def derived_array(run, name, snapshot=None):
    """Derived quantity `name` of derived.QUANTITIES (speed, babs, divb, ekin, emag) as a DataArray
    at the cell centres with the coordinates, times, units and attributes of the run: of all
    snapshots (time, z, y, x), or of one (z, y, x). Lazy: a snapshot's quantity is formed when its
    values are first used (the whole field, with the solver's operators) and the last one formed is
    kept for the next selection."""
    from . import derived
    if name not in derived.QUANTITIES:
        raise KeyError(f"unknown derived quantity '{name}' (derived: {', '.join(derived.QUANTITIES)})")
    fn, label = derived.QUANTITIES[name]
    held = {}

    def compute(s, planes):
        if held.get("s") != s:
            held.clear()
            held["v"], held["s"] = fn(run.snapshot(s)), s
        return held["v"][np.asarray(planes, dtype=np.intp)]
    one = snapshot is not None
    snapshots = [run._check(snapshot)] if one else list(range(1, run.nsnap + 1))
    dims = ("z", "y", "x") if one else ("time", "z", "y", "x")
    data = _lazy(run, compute, snapshots, one)
    coords = {k: v for k, v in _coords(run.mesh).items() if k in ("x", "y", "z")}
    coords.update(_time_coords(run, snapshots, one))
    attrs = dict(_attrs(run), position="centre", long_name=label, units=UNITS[name])
    return xr.DataArray(xr.Variable(dims, data), coords=coords, name=name, attrs=attrs)
