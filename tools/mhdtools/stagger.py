"""The solver's sixth-order staggered operators on numpy fields of shape (mz, my, mx), periodic.

A "dn" operator returns at index n the value half a cell below n along its axis, an "up" operator
half a cell above: xdn takes a centre field to x-faces, xup and ddxup take x-faces to centres.
Each element is formed in double from the float32 inputs and rounded to float32 once, with the
solver's weights and order of terms, so the results are the solver's bit for bit:

    xup(f)[n]   = a*(f[n] + f[n+1])   + b*(f[n-1] + f[n+2]) + c*(f[n-2] + f[n+3])
    xdn(f)[n]   = a*(f[n-1] + f[n])   + b*(f[n-2] + f[n+1]) + c*(f[n-3] + f[n+2])
    ddxup(f)[n] = ax3*(f[n+1] - f[n]) + bx3*(f[n+2] - f[n-1]) + cx3*(f[n+3] - f[n-2])
    ddxdn(f)[n] = ax3*(f[n] - f[n-1]) + bx3*(f[n+1] - f[n-2]) + cx3*(f[n+2] - f[n-3])

with a, b, c = 150/256, -25/256, 3/256 and ax3, bx3, cx3 = A/dx, B/dx, C/dx, where C = float32(3/640),
B = float32(-25/384) and A = float32(1 - 3B - 5C). Along an axis of extent 1 an interpolation is a copy and a
derivative is zero.

A derivative takes the spacing from the mesh, or from a run or snapshot (anything with a `mesh`),
or as a number:

    ddyup(by, run.mesh)      ddyup(by, snap)      ddyup(by, run.mesh.dy)      ddyup(by, dy=0.03125)

and operators(mesh) gives the twelve bound to a mesh: op = operators(mesh); op.ddyup(by).

The result is a new float32 field; the double intermediates exist for one block of planes (or rows,
for the z operators) at a time, so an operator needs about one field besides its input and result.
"""
import functools

import numpy as np

__all__ = ["xup", "yup", "zup", "xdn", "ydn", "zdn",
           "ddxup", "ddyup", "ddzup", "ddxdn", "ddydn", "ddzdn", "weights", "divergence", "curl",
           "operators", "BLOCK_BYTES"]

A_INT, B_INT, C_INT = np.float32(0.5859375), np.float32(-0.09765625), np.float32(0.01171875)
C_DER = np.float32(3) / np.float32(640)
B_DER = np.float32(-25) / np.float32(384)
A_DER = np.float32(1.0 - 3.0 * np.float64(B_DER) - 5.0 * np.float64(C_DER))

# Bytes of one padded double block; the block's temporaries are a few times this.
BLOCK_BYTES = 1 << 22


def weights(d):
    """(A/d, B/d, C/d) rounded to float32, the derivative weights for a spacing d."""
    d = np.float64(np.float32(d))
    return tuple(np.float32(np.float64(w) / d) for w in (A_DER, B_DER, C_DER))


def _blocks(extent, bytes_per_unit):
    step = max(1, BLOCK_BYTES // max(1, bytes_per_unit))
    return ((s, min(s + step, extent)) for s in range(0, extent, step))


def _apply(f, axis, w, up, deriv):
    """The stencil along numpy `axis` of f, in blocks along another axis (z for the x and y
    operators, y for the z operators)."""
    f = np.asarray(f, dtype=np.float32)
    if f.ndim != 3:
        raise ValueError(f"a field has shape (mz, my, mx), not {f.shape}")
    m = f.shape[axis]
    if m == 1:
        return f.copy() if not deriv else np.zeros(f.shape, dtype=np.float32)
    out = np.empty(f.shape, dtype=np.float32)
    block_axis = 1 if axis == 0 else 0
    unit = 8 * (f.size // f.shape[block_axis]) * (m + 6) // m
    wrap = np.arange(-3, m + 3) % m           # padded index p holds the value at n = p - 3
    o = 0 if up else -1                       # f[n+o] and f[n+o+1] are the two nearest points
    w0, w1, w2 = (np.float64(x) for x in w)
    for lo, hi in _blocks(f.shape[block_axis], unit):
        part = f[lo:hi] if block_axis == 0 else f[:, lo:hi]
        g = np.take(part, wrap, axis=axis).astype(np.float64)

        def at(s):  # the value at n + s for every n of the block
            sl = [slice(None)] * 3
            sl[axis] = slice(3 + s, 3 + s + m)
            return g[tuple(sl)]
        if deriv:
            r = w0 * (at(o + 1) - at(o)) + w1 * (at(o + 2) - at(o - 1)) + w2 * (at(o + 3) - at(o - 2))
        else:
            r = w0 * (at(o) + at(o + 1)) + w1 * (at(o - 1) + at(o + 2)) + w2 * (at(o - 2) + at(o + 3))
        if block_axis == 0:
            out[lo:hi] = r
        else:
            out[:, lo:hi] = r
    return out


_INTERP = (A_INT, B_INT, C_INT)


def xup(f): return _apply(f, 2, _INTERP, True, False)
def yup(f): return _apply(f, 1, _INTERP, True, False)
def zup(f): return _apply(f, 0, _INTERP, True, False)
def xdn(f): return _apply(f, 2, _INTERP, False, False)
def ydn(f): return _apply(f, 1, _INTERP, False, False)
def zdn(f): return _apply(f, 0, _INTERP, False, False)
def _spacing(name, axis, d, mesh):
    """The spacing along `axis` of a derivative called as name(f, d) or name(f, mesh=...): d a number,
    a Mesh, or a run or snapshot (its mesh)."""
    if d is None:
        d = mesh
    if d is None:
        raise TypeError(f"{name}(f, mesh): give the mesh (or the run or snapshot, or the spacing d{axis}) "
                        f"that the derivative along {axis} divides by")
    m = getattr(d, "mesh", d)
    if hasattr(m, "spacing"):
        return m.spacing["xyz".index(axis)]
    return d


def _derivative(name, axis, numpy_axis, up):
    def op(f, d=None, *, mesh=None):
        return _apply(f, numpy_axis, weights(_spacing(name, axis, d, mesh)), up, True)
    op.__name__ = op.__qualname__ = name
    op.__doc__ = (f"d/d{axis} from the {'lower' if up else 'upper'} half-cell points to the "
                  f"{'upper' if up else 'lower'} ones; the spacing d{axis} from `d` (a number, a Mesh, a run "
                  f"or snapshot) or `mesh`.")
    return op


ddxup = _derivative("ddxup", "x", 2, True)
ddyup = _derivative("ddyup", "y", 1, True)
ddzup = _derivative("ddzup", "z", 0, True)
ddxdn = _derivative("ddxdn", "x", 2, False)
ddydn = _derivative("ddydn", "y", 1, False)
ddzdn = _derivative("ddzdn", "z", 0, False)


class operators:
    """The twelve operators with the spacings of `mesh` (a Mesh, or a run or snapshot) bound:
    op = operators(run); op.ddyup(by), op.xup(bx)."""

    def __init__(self, mesh):
        self.mesh = getattr(mesh, "mesh", mesh)
        for name in __all__[:6]:
            setattr(self, name, globals()[name])
        for name in __all__[6:12]:
            setattr(self, name, functools.partial(globals()[name], mesh=self.mesh))

    def divergence(self, fx, fy, fz):
        return divergence(fx, fy, fz, self.mesh)

    def curl(self, ax, ay, az):
        return curl(ax, ay, az, self.mesh)


def divergence(fx, fy, fz, mesh):
    """ddxup(fx) + ddyup(fy) + ddzup(fz) of a face vector (at the cell centres), summed in that order
    in double and rounded to float32: the discrete divergence that the solver's operators see."""
    mesh = getattr(mesh, "mesh", mesh)
    tx, ty, tz = ddxup(fx, mesh.dx), ddyup(fy, mesh.dy), ddzup(fz, mesh.dz)
    for lo, hi in _blocks(tx.shape[0], 8 * tx[0].size):
        tx[lo:hi] = (tx[lo:hi].astype(np.float64) + ty[lo:hi].astype(np.float64)) + tz[lo:hi].astype(np.float64)
    return tx


def curl(ax, ay, az, mesh):
    """(ddyup(az) - ddzup(ay), ddzup(ax) - ddxup(az), ddxup(ay) - ddyup(ax)), each difference taken
    in double and rounded to float32: the curl of a vector on the cell edges (ax on the x-edges, ...)
    on the faces, the solver's operators. Its divergence() is zero but for float32 rounding."""
    mesh = getattr(mesh, "mesh", mesh)

    def diff(f, g):
        for lo, hi in _blocks(f.shape[0], 8 * f[0].size):
            f[lo:hi] = f[lo:hi].astype(np.float64) - g[lo:hi].astype(np.float64)
        return f
    return (diff(ddyup(az, mesh), ddzup(ay, mesh)), diff(ddzup(ax, mesh), ddxup(az, mesh)),
            diff(ddxup(ay, mesh), ddyup(ax, mesh)))
