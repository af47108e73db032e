"""The Fourier modes of a mesh in numpy's rfftn layout (mz, my, mx//2 + 1): their wave numbers, those
of the solver's staggered derivative, and the shells the spectra sum over. Both the spectra
(spectra.py) and the random initial states (initial.py) count modes by these.
"""
import numpy as np

from . import stagger

__all__ = ["unit", "shells", "wave_numbers"]


def unit(mesh):
    """k0 = 2 pi / L, L the longest side among the axes of more than one point (of all three when
    the mesh is a single point)."""
    sides = [np.float64(s) for s, m in zip((mesh.sx, mesh.sy, mesh.sz), (mesh.mx, mesh.my, mesh.mz)) if m > 1]
    if not sides:
        sides = [np.float64(s) for s in (mesh.sx, mesh.sy, mesh.sz)]
    return 2.0 * np.pi / max(sides)


def shells(mesh):
    """Shell number of every mode of numpy's rfftn layout (mz, my, mx//2 + 1), plane by plane, and
    the weight of each column: the modes of the columns that stand for two of the full transform
    count twice."""
    k0 = unit(mesh)
    kx = 2.0 * np.pi * np.fft.rfftfreq(mesh.mx, 1.0 / mesh.mx) / np.float64(mesh.sx) / k0
    ky = 2.0 * np.pi * np.fft.fftfreq(mesh.my, 1.0 / mesh.my) / np.float64(mesh.sy) / k0
    kz = 2.0 * np.pi * np.fft.fftfreq(mesh.mz, 1.0 / mesh.mz) / np.float64(mesh.sz) / k0
    column = np.full(kx.size, 2.0)
    column[0] = 1.0
    if mesh.mx % 2 == 0:
        column[-1] = 1.0
    kxy2 = ky[:, None] ** 2 + kx[None, :] ** 2

    def plane(k):
        return np.rint(np.sqrt(kz[k] ** 2 + kxy2)).astype(np.intp)
    return plane, column


def wave_numbers(mesh):
    """(k, kappa, keep) of numpy's rfftn layout (mz, my, mx//2 + 1): k the three wave vector
    components (2 pi n / s along each axis, broadcasting), kappa those of the solver's staggered
    derivative, kappa = 2 (a sin(k d/2) + b sin(3 k d/2) + c sin(5 k d/2)) with its float32 weights,
    which a derivative multiplies a mode by (times i), and keep the modes that are neither the mean
    nor at the Nyquist wave number of an axis."""
    out_k, out_kappa, keep = [], [], True
    for axis, (m, s, d) in enumerate(zip((mesh.mx, mesh.my, mesh.mz), (mesh.sx, mesh.sy, mesh.sz), mesh.spacing)):
        n = np.fft.rfftfreq(m, 1.0 / m) if axis == 0 else np.fft.fftfreq(m, 1.0 / m)
        k = 2.0 * np.pi * n / np.float64(s)
        w0, w1, w2 = (np.float64(w) for w in stagger.weights(d))
        h = 0.5 * k * np.float64(d)
        kappa = 2.0 * (w0 * np.sin(h) + w1 * np.sin(3.0 * h) + w2 * np.sin(5.0 * h)) if m > 1 else 0.0 * k
        shape = [1, 1, 1]
        shape[2 - axis] = n.size
        out_k.append(k.reshape(shape))
        out_kappa.append(kappa.reshape(shape))
        keep = keep & ~((2 * np.abs(n) == m) & (m > 1)).reshape(shape)
    keep = keep & ((out_k[0] != 0) | (out_k[1] != 0) | (out_k[2] != 0))
    return tuple(out_k), tuple(out_kappa), np.broadcast_to(keep, (mesh.mz, mesh.my, mesh.mx // 2 + 1))
