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

The result is a new float32 field; the double intermediates exist for one block of planes (or rows,
for the z operators) at a time, so an operator needs about one field besides its input and result.
"""
import numpy as np

__all__ = ["xup", "yup", "zup", "xdn", "ydn", "zdn",
           "ddxup", "ddyup", "ddzup", "ddxdn", "ddydn", "ddzdn", "weights", "divergence", "BLOCK_BYTES"]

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
def ddxup(f, dx): return _apply(f, 2, weights(dx), True, True)
def ddyup(f, dy): return _apply(f, 1, weights(dy), True, True)
def ddzup(f, dz): return _apply(f, 0, weights(dz), True, True)
def ddxdn(f, dx): return _apply(f, 2, weights(dx), False, True)
def ddydn(f, dy): return _apply(f, 1, weights(dy), False, True)
def ddzdn(f, dz): return _apply(f, 0, weights(dz), False, True)


def divergence(fx, fy, fz, mesh):
    """ddxup(fx) + ddyup(fy) + ddzup(fz) of a face vector (at the cell centres), summed in that order
    in double and rounded to float32: the discrete divergence that the solver's operators see."""
    tx, ty, tz = ddxup(fx, mesh.dx), ddyup(fy, mesh.dy), ddzup(fz, mesh.dz)
    for lo, hi in _blocks(tx.shape[0], 8 * tx[0].size):
        tx[lo:hi] = (tx[lo:hi].astype(np.float64) + ty[lo:hi].astype(np.float64)) + tz[lo:hi].astype(np.float64)
    return tx
