"""Runs and snapshots as xarray Datasets (python3-xarray), for analysis code built on labelled arrays.

    ds = mhdtools.open_run("run/example").to_xarray()
    ds.bz.isel(time=-1).sel(z_face=0.5, method="nearest").plot()   # bz lives on the z-faces

Each field keeps its place on the staggered mesh in the names of its dimensions: rho and e have
(z, y, x), px and bx (z, y, x_face), py and by (z, y_face, x), pz and bz (z_face, y, x), each with its
coordinates (x_face = x - dx/2, ...). A run's Dataset adds the dimension time in front, with the
coordinates time, dt and snapshot (the number from 1). The data are views of the memory map of
"snapshot.dat": opening copies nothing, and values are read from the file when they are used.
"""
import os

import numpy as np
import xarray as xr

from . import namelist, parameters
from .mesh import FIELDS, POSITION

__all__ = ["run_dataset", "snapshot_dataset", "DIMS"]

# numpy axes (z, y, x) named for each position.
DIMS = {"centre": ("z", "y", "x"), "xface": ("z", "y", "x_face"),
        "yface": ("z", "y_face", "x"), "zface": ("z_face", "y", "x")}
_LONG = {"rho": "density", "px": "x momentum", "py": "y momentum", "pz": "z momentum",
         "e": "internal energy per volume", "bx": "x magnetic field", "by": "y magnetic field",
         "bz": "z magnetic field"}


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
            groups = parameters.read_input(path)
        except (OSError, namelist.NamelistError):
            groups = {}
        for g, values in groups.items():
            if g == "grid":
                continue
            for k, v in values.items():
                attrs[f"{g}.{k}"] = [float(x) for x in v] if isinstance(v, list) else (
                    int(v) if isinstance(v, int) else float(v))
    return attrs


def _variable(name, dims, data):
    return xr.Variable(dims, data, {"position": POSITION[name], "long_name": _LONG[name]})


def run_dataset(run):
    data = {f: _variable(f, ("time",) + DIMS[POSITION[f]], run._data[:, n]) for n, f in enumerate(FIELDS)}
    coords = dict(_coords(run.mesh))
    coords["time"] = ("time", run.times)
    coords["dt"] = ("time", run.dts)
    coords["snapshot"] = ("time", np.arange(1, run.nsnap + 1, dtype=np.int32))
    return xr.Dataset(data, coords, _attrs(run))


def snapshot_dataset(snap):
    run = snap.run
    data = {f: _variable(f, DIMS[POSITION[f]], run.field(f, snap.number)) for f in FIELDS}
    coords = dict(_coords(run.mesh), time=snap.t, dt=snap.dt, snapshot=np.int32(snap.number))
    return xr.Dataset(data, coords, _attrs(run))
