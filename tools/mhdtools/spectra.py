"""Shell-averaged energy spectra of a snapshot.

    s = mhdtools.spectra.spectra(run.snapshot(run.nsnap))
    s["k"], s["ekin"], s["emag"]          # shell numbers and the energy in each shell

The fields are taken to the cell centres with the solver's interpolation: B = (xup(bx), yup(by),
zup(bz)), and for the kinetic energy w = sqrt(rho) u with u the centred velocity of
derived.centred_velocity, so that |w|^2/2 is derived.ekin. Each component is Fourier transformed
(numpy), and |F(k)|^2 is summed over shells of the wave number. Wave numbers are counted in units of
k0 = 2 pi / L, L the longest side of the box among the axes with more than one point: shell n holds
the modes with n - 1/2 <= |k|/k0 < n + 1/2, where k = 2 pi (nx/sx, ny/sy, nz/sz). For a cube of side
L the modes of shell n have n wavelengths in the box. Shell 0 holds the mean (k = 0).

The spectra are normalised so that their sum over all shells is the energy in the box, the integral
of the energy density over the volume (Parseval): sum(s["ekin"]) = sum(ekin) dx dy dz.
"""
import numpy as np

from .derived import _pointwise, centred_component
from .modes import shells as _shells, unit, wave_numbers
from .stagger import _blocks, xup, yup, zup

__all__ = ["spectra", "shell_spectrum", "kinetic", "magnetic", "unit", "helicity"]


def _transform(c, mesh):
    """numpy's rfftn of the field c in double, formed plane by plane and then along z in blocks of
    rows, so that besides the result only one plane or block is held."""
    f = np.empty((mesh.mz, mesh.my, mesh.mx // 2 + 1), dtype=np.complex128)
    for k in range(mesh.mz):
        f[k] = np.fft.rfft2(np.asarray(c[k], dtype=np.float64))
    if mesh.mz > 1:
        for lo, hi in _blocks(mesh.my, 16 * mesh.mz * f.shape[2]):
            f[:, lo:hi] = np.fft.fft(f[:, lo:hi], axis=0)
    return f


def shell_spectrum(components, mesh):
    """(k, E): E[n] = the energy sum |f|^2/2 dx dy dz of the centred components `components` (arrays
    of shape (mz, my, mx), or an iterable that makes them one by one) carried by the modes of shell
    n, for n = 0 .. k[-1]."""
    plane, column = _shells(mesh)
    kmax = max(int(plane(k).max()) for k in range(mesh.mz))
    energy = np.zeros(kmax + 1)
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    scale = 0.5 * dv / mesh.size
    for c in components:
        f = _transform(c, mesh)
        del c
        for k in range(mesh.mz):
            power = (f[k].real ** 2 + f[k].imag ** 2) * column
            energy += np.bincount(plane(k).ravel(), weights=power.ravel(), minlength=kmax + 1)
        del f
    return np.arange(kmax + 1, dtype=np.float64), energy * scale


def magnetic(state, mesh=None):
    """(k, E_mag) of the centred field (xup(bx), yup(by), zup(bz))."""
    mesh = mesh if mesh is not None else state.mesh
    return shell_spectrum((up(state[b]) for b, up in (("bx", xup), ("by", yup), ("bz", zup))), mesh)


def kinetic(state, mesh=None):
    """(k, E_kin) of w = sqrt(rho) u, u the centred velocity."""
    mesh = mesh if mesh is not None else state.mesh
    def root_times(r, v):
        return np.sqrt(r).astype(np.float32).astype(np.float64) * v

    def weighted():
        # One component at a time, each from ln rho anew, and nothing held between them: the
        # spectrum needs about three fields of memory besides the file's pages.
        for n in range(3):
            u = [centred_component(state, n)]
            yield _pointwise(root_times, state["rho"], u.pop())
    return shell_spectrum(weighted(), mesh)


def spectra(state, mesh=None):
    """dict with "k" (shell numbers), "k0" (2 pi / L), "ekin" and "emag" (energy per shell) and "t"
    of a snapshot (or of a dict of the eight fields with `mesh`)."""
    mesh = mesh if mesh is not None else state.mesh
    k, ekin = kinetic(state, mesh)
    _, emag = magnetic(state, mesh)
    return {"k": k, "k0": unit(mesh), "ekin": ekin, "emag": emag, "t": getattr(state, "t", None)}


def helicity(state, mesh=None):
    """The magnetic helicity of a snapshot (or of a dict of the fields with `mesh`) shell by shell,
    with respect to the solver's discrete curl: dict with "k" (shell numbers), "hmag" (the sum of
    A.B dV carried by the modes of shell n, A the vector potential whose discrete curl, stagger.curl,
    is B, without divergence), "hmax" (the most a field of that spectrum can carry, the sum of
    |B(k)|^2 / |kappa(k)| dV over the modes, kappa the wave vector of the staggered derivative), so
    that hmag / hmax is the relative helicity, and "emag" (the sum of B^2/2 dV over the faces, the
    history's emag, by shell). Mode by mode: A(k) = i kappa x B(k) / |kappa|^2, the values of each
    component taken at its own faces. Holds the transforms of the three components at once."""
    from .mesh import OFFSETS
    mesh = mesh if mesh is not None else state.mesh
    k, kappa, keep = wave_numbers(mesh)
    plane, column = _shells(mesh)
    shells = np.stack([plane(z) for z in range(mesh.mz)])
    n = int(shells.max()) + 1
    b = []
    for name, position in (("bx", "xface"), ("by", "yface"), ("bz", "zface")):
        f = np.fft.rfftn(np.asarray(state[name], dtype=np.float64), axes=(0, 1, 2))
        shift = sum(o * np.float64(d) * kc for o, d, kc in zip(OFFSETS[position], mesh.spacing, k))
        b.append(f * np.exp(-1j * shift))
    kx, ky, kz = (np.broadcast_to(c, shells.shape) for c in kappa)
    size2 = kx * kx + ky * ky + kz * kz
    nonzero = size2 > 0
    inv = np.where(nonzero, 1.0 / np.where(nonzero, size2, 1.0), 0.0)
    a = (1j * (ky * b[2] - kz * b[1]) * inv, 1j * (kz * b[0] - kx * b[2]) * inv, 1j * (kx * b[1] - ky * b[0]) * inv)
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    weight = np.broadcast_to(column, shells.shape) * dv / mesh.size
    b2 = sum(c.real ** 2 + c.imag ** 2 for c in b)
    h = sum((x * np.conj(y)).real for x, y in zip(a, b))
    hmax = b2 * np.sqrt(inv)

    def by_shell(v):
        return np.bincount(shells.ravel(), weights=(v * weight).ravel(), minlength=n)
    return {"k": np.arange(n, dtype=np.float64), "k0": unit(mesh), "hmag": by_shell(h), "hmax": by_shell(hmax),
            "emag": 0.5 * by_shell(b2), "t": getattr(state, "t", None)}
