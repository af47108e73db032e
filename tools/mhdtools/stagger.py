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
"""
import numpy as np

__all__ = ["xup", "yup", "zup", "xdn", "ydn", "zdn",
           "ddxup", "ddyup", "ddzup", "ddxdn", "ddydn", "ddzdn", "weights", "divergence"]

A_INT, B_INT, C_INT = np.float32(0.5859375), np.float32(-0.09765625), np.float32(0.01171875)
C_DER = np.float32(3) / np.float32(640)
B_DER = np.float32(-25) / np.float32(384)
A_DER = np.float32(1.0 - 3.0 * np.float64(B_DER) - 5.0 * np.float64(C_DER))

_AXIS = {"x": 2, "y": 1, "z": 0}


def weights(d):
    """(A/d, B/d, C/d) rounded to float32, the derivative weights for a spacing d."""
    d = np.float64(np.float32(d))
    return tuple(np.float32(np.float64(w) / d) for w in (A_DER, B_DER, C_DER))


def _shifted(f, axis):
    f = np.asarray(f, dtype=np.float32).astype(np.float64)
    return lambda s: np.roll(f, -s, axis=axis)  # the value at n + s


def _interp(f, axis, up):
    if np.shape(f)[axis] == 1:
        return np.array(f, dtype=np.float32)
    g = _shifted(f, axis)
    o = 0 if up else -1  # f[n+o] and f[n+o+1] are the two nearest points
    a, b, c = (np.float64(w) for w in (A_INT, B_INT, C_INT))
    r = a * (g(o) + g(o + 1)) + b * (g(o - 1) + g(o + 2)) + c * (g(o - 2) + g(o + 3))
    return r.astype(np.float32)


def _deriv(f, axis, d, up):
    if np.shape(f)[axis] == 1:
        return np.zeros(np.shape(f), dtype=np.float32)
    g = _shifted(f, axis)
    o = 0 if up else -1
    a, b, c = (np.float64(w) for w in weights(d))
    r = a * (g(o + 1) - g(o)) + b * (g(o + 2) - g(o - 1)) + c * (g(o + 3) - g(o - 2))
    return r.astype(np.float32)


def xup(f): return _interp(f, 2, True)
def yup(f): return _interp(f, 1, True)
def zup(f): return _interp(f, 0, True)
def xdn(f): return _interp(f, 2, False)
def ydn(f): return _interp(f, 1, False)
def zdn(f): return _interp(f, 0, False)
def ddxup(f, dx): return _deriv(f, 2, dx, True)
def ddyup(f, dy): return _deriv(f, 1, dy, True)
def ddzup(f, dz): return _deriv(f, 0, dz, True)
def ddxdn(f, dx): return _deriv(f, 2, dx, False)
def ddydn(f, dy): return _deriv(f, 1, dy, False)
def ddzdn(f, dz): return _deriv(f, 0, dz, False)


def divergence(fx, fy, fz, mesh):
    """ddxup(fx) + ddyup(fy) + ddzup(fz) of a face vector (at the cell centres), summed in that order
    in double and rounded to float32: the discrete divergence that the solver's operators see."""
    terms = (ddxup(fx, mesh.dx), ddyup(fy, mesh.dy), ddzup(fz, mesh.dz))
    s = terms[0].astype(np.float64) + terms[1].astype(np.float64)
    return (s + terms[2].astype(np.float64)).astype(np.float32)
