"""Quantities derived from a snapshot, formed as the solver forms them.

Each function takes a state (a Snapshot, or a dict of the eight fields with the mesh) and returns a
float32 field of shape (mz, my, mx) at the cell centres:

    speed    |u| of the centred velocity: u_x = px / exp(xdn(ln rho)) on the x-faces, centred by xup
    babs     |B| of the centred field (xup(bx), yup(by), zup(bz))
    divb     ddxup(bx) + ddyup(by) + ddzup(bz), the sixth-order staggered divergence
    ekin     rho |u|^2 / 2
    emag     |B|^2 / 2 (the units of the solver: the Lorentz force is (curl B) x B)

and, on the cell edges, the current density of the right-hand side, current(state) = (jx, jy, jz):
jx = ddydn(bz) - ddzdn(by) on the x-edges, and cyclically; and face_speed(state), the |u| of the
slices and the history: the momenta averaged from the two faces of a cell (rounded to float32),
|p| / rho at the centres.
"""
import numpy as np

from .mesh import FIELDS, POSITION
from .stagger import _blocks, ddxdn, ddydn, ddzdn, divergence, xdn, xup, ydn, yup, zdn, zup

__all__ = ["QUANTITIES", "quantity", "speed", "babs", "divb", "ekin", "emag", "centred_velocity", "centred_component",
           "current", "face_speed", "series"]


def _pointwise(fn, *fields):
    """fn of the fields taken in double, element by element, rounded to float32 once; evaluated in
    blocks of z planes, so that no double copy of a whole field is made."""
    fields = [np.asarray(f, dtype=np.float32) for f in fields]
    out = np.empty(fields[0].shape, dtype=np.float32)
    for lo, hi in _blocks(out.shape[0], 8 * out[0].size):
        out[lo:hi] = fn(*(f[lo:hi].astype(np.float64) for f in fields))
    return out


def _mesh(state, mesh):
    return mesh if mesh is not None else state.mesh


def centred_velocity(state, mesh=None):
    """(uxc, uyc, uzc): each momentum divided by the face density exp(xdn(ln rho)), then moved to the
    cell centres."""
    lnr = _pointwise(np.log, state["rho"])
    return tuple(centred_component(state, n, lnr) for n in range(3))


def centred_component(state, n, lnr=None):
    """Component n (0, 1, 2 for x, y, z) of the centred velocity; `lnr` is ln rho when already at hand."""
    p, dn, up = (("px", xdn, xup), ("py", ydn, yup), ("pz", zdn, zup))[n]
    if lnr is None:
        lnr = _pointwise(np.log, state["rho"])
    face_rho = _pointwise(np.exp, dn(lnr))
    q = _pointwise(np.divide, state[p], face_rho)
    del face_rho
    return up(q)


def _norm(c):
    return _pointwise(lambda x, y, z: np.sqrt(x ** 2 + y ** 2 + z ** 2), *c)


def _centred_b(state):
    return xup(state["bx"]), yup(state["by"]), zup(state["bz"])


def speed(state, mesh=None):
    return _norm(centred_velocity(state, mesh))


def babs(state, mesh=None):
    return _norm(_centred_b(state))


def divb(state, mesh=None):
    return divergence(state["bx"], state["by"], state["bz"], _mesh(state, mesh))


def current(state, mesh=None):
    """(jx, jy, jz), curl B on the cell edges as the right-hand side forms it: each difference of two
    sixth-order derivatives taken in double and rounded to float32."""
    m = _mesh(state, mesh)
    bx, by, bz = state["bx"], state["by"], state["bz"]
    return (_pointwise(np.subtract, ddydn(bz, m.dy), ddzdn(by, m.dz)),
            _pointwise(np.subtract, ddzdn(bx, m.dz), ddxdn(bz, m.dx)),
            _pointwise(np.subtract, ddxdn(by, m.dx), ddydn(bx, m.dy)))


def face_speed(state, mesh=None):
    """|u| at the cell centres from the momenta averaged from the two faces of each cell (rounded to
    float32) and rho: the uabs of the slices, whose square the history's urms averages."""
    def average(f, axis):
        f = np.asarray(f, dtype=np.float32)
        return _pointwise(lambda a, b: 0.5 * (a + b), f, np.roll(f, -1, axis=axis))
    c = average(state["px"], 2), average(state["py"], 1), average(state["pz"], 0)
    return _pointwise(lambda x, y, z, r: np.sqrt((x * x + y * y + z * z) / (r * r)), *c, state["rho"])


def ekin(state, mesh=None):
    return _pointwise(lambda r, u: 0.5 * r * u ** 2, state["rho"], speed(state, mesh))


def emag(state, mesh=None):
    return _pointwise(lambda b: 0.5 * b ** 2, babs(state, mesh))


# name -> (function, label)
QUANTITIES = {
    "speed": (speed, "|u|"),
    "babs": (babs, "|B|"),
    "divb": (divb, "div B"),
    "ekin": (ekin, "kinetic energy density"),
    "emag": (emag, "magnetic energy density"),
}


def quantity(state, name, mesh=None):
    """(array, position, label) of an evolved field or a derived quantity of QUANTITIES."""
    if name in FIELDS:
        return np.asarray(state[name]), POSITION[name], name
    if name not in QUANTITIES:
        raise KeyError(f"unknown quantity '{name}' (fields: {', '.join(FIELDS)}; derived: {', '.join(QUANTITIES)})")
    f, label = QUANTITIES[name]
    return f(state, mesh), "centre", label


def series(run):
    """Time series over all snapshots of a run: dict of float64 arrays "t", "ekin", "emag", "eint"
    (integrals over the box) and "divb_max" (largest |div B|)."""
    dv = np.float64(run.mesh.dx) * np.float64(run.mesh.dy) * np.float64(run.mesh.dz)
    out = {k: np.zeros(run.nsnap) for k in ("t", "ekin", "emag", "eint", "divb_max")}
    for n, snap in enumerate(run):
        out["t"][n] = snap.t
        out["ekin"][n] = ekin(snap).sum(dtype=np.float64) * dv
        out["emag"][n] = emag(snap).sum(dtype=np.float64) * dv
        out["eint"][n] = np.asarray(snap["e"]).sum(dtype=np.float64) * dv
        out["divb_max"][n] = np.abs(divb(snap)).max(initial=0.0)
    return out
