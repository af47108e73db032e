"""Example initial states, each a dict of the eight fields (float32, shape (mz, my, mx)) ready for
writer.write_initial. Each component is evaluated where it lives: rho and e at the cell centres, px
and bx on the x-faces, and so on (Mesh.grid(position)). The magnetic fields below have each component
independent of its own coordinate, so their discrete divergence is exactly zero.
"""
import numpy as np

from .mesh import FIELDS, POSITION

__all__ = ["uniform", "sound_wave", "shock_tube", "orszag_tang"]

_AXES = "xyz"


def _state(mesh, values):
    return {f: np.ascontiguousarray(np.broadcast_to(np.asarray(values[f], dtype=np.float64), mesh.shape),
                                    dtype=np.float32) for f in FIELDS}


def _along(mesh, field, axis):
    """Coordinate along `axis` of the points of `field`."""
    return mesh.grid(POSITION[field])[_AXES.index(axis)]


def _length(mesh, axis):
    return np.float64((mesh.sx, mesh.sy, mesh.sz)[_AXES.index(axis)])


def uniform(mesh, rho=1.0, e=0.15, p=(0.0, 0.0, 0.0), b=(0.0, 0.0, 0.0)):
    """A uniform state: density rho, internal energy per volume e, momentum p and field b.
    Its right-hand side is exactly zero, so the solver keeps it bit for bit."""
    return _state(mesh, {"rho": rho, "e": e, "px": p[0], "py": p[1], "pz": p[2],
                         "bx": b[0], "by": b[1], "bz": b[2]})


def sound_wave(mesh, amplitude=1e-3, rho0=1.0, pressure=0.6, gamma=5.0 / 3.0, axis="x", waves=1):
    """A linear sound wave travelling towards +axis with `waves` wavelengths in the box:
    rho = rho0 (1 + A cos kx), pressure p0 (1 + gamma A cos kx), momentum rho0 cs A cos kx with
    cs = sqrt(gamma p0 / rho0); no magnetic field. Run it with the same gamma."""
    k = 2.0 * np.pi * waves / _length(mesh, axis)
    cs = np.sqrt(gamma * pressure / rho0)
    xc = _along(mesh, "rho", axis)
    values = {f: 0.0 for f in FIELDS}
    values["rho"] = rho0 * (1.0 + amplitude * np.cos(k * xc))
    values["e"] = pressure * (1.0 + gamma * amplitude * np.cos(k * xc)) / (gamma - 1.0)
    p = "p" + axis
    values[p] = rho0 * cs * amplitude * np.cos(k * _along(mesh, p, axis))
    return _state(mesh, values)


def shock_tube(mesh, left=(1.0, 1.0), right=(0.125, 0.1), b_normal=0.0, b_left=0.0, b_right=0.0,
               gamma=5.0 / 3.0, axis="x"):
    """A Riemann problem along `axis`, twice over because the box is periodic: the state
    left = (rho, pressure) in the middle half of the box, right = (rho, pressure) in the outer
    quarters, at rest. The field has a uniform normal component b_normal and a transverse one along
    the next axis (y for x, z for y, x for z) of b_left and b_right. The defaults are the Sod tube;
    left=(1, 1), right=(0.125, 0.1), b_normal=0.75, b_left=1, b_right=-1, gamma=2 is the
    Brio-Wu MHD tube."""
    s = _length(mesh, axis)
    transverse = _AXES[(_AXES.index(axis) + 1) % 3]

    def inside(field):
        c = _along(mesh, field, axis)
        return (c >= 0.25 * s) & (c < 0.75 * s)
    values = {f: 0.0 for f in FIELDS}
    values["rho"] = np.where(inside("rho"), left[0], right[0])
    values["e"] = np.where(inside("e"), left[1], right[1]) / (gamma - 1.0)
    values["b" + axis] = b_normal
    bt = "b" + transverse
    values[bt] = np.where(inside(bt), b_left, b_right)
    return _state(mesh, values)


def orszag_tang(mesh, gamma=5.0 / 3.0):
    """The Orszag-Tang vortex in the x-y plane (uniform along z), for a unit box: rho = 25/(36 pi),
    pressure 5/(12 pi), velocity (-sin 2 pi y, sin 2 pi x, 0), field B0 (-sin 2 pi y, sin 4 pi x, 0)
    with B0 = 1/sqrt(4 pi). Run it with the same gamma; a 64 x 64 x 1 mesh is enough to see the
    shocks form by t = 0.5."""
    rho0, p0, b0 = 25.0 / (36.0 * np.pi), 5.0 / (12.0 * np.pi), 1.0 / np.sqrt(4.0 * np.pi)
    kx, ky = 2.0 * np.pi / np.float64(mesh.sx), 2.0 * np.pi / np.float64(mesh.sy)
    values = {f: 0.0 for f in FIELDS}
    values["rho"] = rho0
    values["e"] = p0 / (gamma - 1.0)
    values["px"] = -rho0 * np.sin(ky * mesh.grid("xface")[1])
    values["py"] = rho0 * np.sin(kx * mesh.grid("yface")[0])
    values["bx"] = -b0 * np.sin(ky * mesh.grid("xface")[1])
    values["by"] = b0 * np.sin(2.0 * kx * mesh.grid("yface")[0])
    return _state(mesh, values)
