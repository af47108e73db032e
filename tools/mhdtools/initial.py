"""Initial states, each a dict of the eight fields (float32, shape (mz, my, mx)) ready for
writer.write_initial. Each component is evaluated where it lives: rho and e at the cell centres, px
and bx on the x-faces, and so on (Mesh.grid(position)). The magnetic fields of the smooth states have
each component independent of its own coordinate, so their discrete divergence is exactly zero.

Turbulence: turbulence(mesh, ekin, emag, helicity) is gas of uniform density and pressure with a
random solenoidal velocity and magnetic field of a given spectrum, energy and magnetic helicity:

    state = initial.turbulence(mesh, ekin=0.05, emag=0.02, helicity=1.0, spectrum=initial.peaked(4))

Each vector is the curl of a random vector potential on the cell edges, taken with the solver's
operators (stagger.curl): the field is that of the solver's own discrete curl, and its discrete
divergence (stagger.divergence, the solver's div B) is zero but for float32 rounding. The potential
is made in Fourier space: every mode of shell n (the modes with n - 1/2 <= |k|/k0 < n + 1/2, k0 =
2 pi / L as in spectra.py) gets the same amplitude, so that the shell spectrum is spectrum(n), and a
random phase; the modes of zero wave number and those at the Nyquist wave number of an axis are
left out. The helicity is set mode by mode with respect to the solver's discrete curl: a mode of
the curl is split into the two circular polarisations, which the curl multiplies by +|kappa| and
-|kappa| (kappa the wave vector of the sixth-order staggered derivative), with the energies
(1 + h)/2 and (1 - h)/2 of the mode for the relative helicity h, each with a phase of its own.
spectra.helicity() measures it back. The energies are those of the solver's history: emag the sum
of B^2/2 dV over the faces, ekin that of |p_c|^2 / (2 rho) dV with p_c the mean of the two faces of
a cell.
"""
import numpy as np

from .mesh import FIELDS, OFFSETS, POSITION
from . import stagger
from . import modes
from .modes import wave_numbers

__all__ = ["uniform", "sound_wave", "shock_tube", "orszag_tang", "turbulence", "solenoidal", "peaked",
           "power_law", "wave_numbers"]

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


def peaked(k_peak=4.0, slope=4.0):
    """The spectrum E(k) = (k/k_peak)^slope exp((slope/2) (1 - (k/k_peak)^2)): rising as k^slope
    below its peak at k = k_peak (in units of k0 = 2 pi / L), where it is 1, falling as a Gaussian
    above it."""
    k_peak, slope = float(k_peak), float(slope)

    def spectrum(k):
        q = np.asarray(k, dtype=np.float64) / k_peak
        return q ** slope * np.exp(0.5 * slope * (1.0 - q * q))
    return spectrum


def power_law(slope=-5.0 / 3.0, k_min=1.0, k_max=np.inf):
    """The spectrum E(k) = k^slope for k_min <= k <= k_max (k in units of k0), 0 elsewhere."""
    def spectrum(k):
        k = np.asarray(k, dtype=np.float64)
        inside = (k >= k_min) & (k <= k_max)
        return np.where(inside, np.where(inside, k, 1.0) ** slope, 0.0)
    return spectrum


def _hermitian(f):
    """f (rfftn layout) with the plane kx = 0 made Hermitian: f(0, -ky, -kz) = conj f(0, ky, kz), the
    value of the upper half taken (kz > 0, or kz = 0 and ky > 0), so that irfftn gives the field
    whose transform it is."""
    mz, my = f.shape[:2]
    nz = np.fft.fftfreq(mz, 1.0 / mz)[:, None]
    ny = np.fft.fftfreq(my, 1.0 / my)[None, :]
    lower = (nz < 0) | ((nz == 0) & (ny < 0))
    lower = np.broadcast_to(lower, (mz, my))
    plane = f[:, :, 0]
    partner = plane[(-np.arange(mz)) % mz][:, (-np.arange(my)) % my]
    plane[lower] = np.conj(partner[lower])
    return f


def _shell_counts(mesh, keep):
    plane, column = modes.shells(mesh)
    shells = np.stack([plane(k) for k in range(mesh.mz)])
    counts = np.bincount(shells.ravel(), weights=(np.broadcast_to(column, shells.shape) * keep).ravel())
    return shells, counts


def _potential(mesh, spectrum, helicity, rng):
    """A random vector potential (ax, ay, az) on the cell edges, float64, whose discrete curl has the
    spectrum and relative helicity asked for (its scale is arbitrary)."""
    if not -1.0 <= helicity <= 1.0:
        raise ValueError(f"helicity = {helicity}: the relative helicity of a field lies between -1 and 1")
    k, kappa, keep = wave_numbers(mesh)
    shells, counts = _shell_counts(mesh, keep)
    energy = np.asarray(spectrum(np.arange(counts.size, dtype=np.float64)), dtype=np.float64)
    if energy.shape != counts.shape or not np.all(np.isfinite(energy)) or np.any(energy < 0):
        raise ValueError("spectrum(k) must give a finite energy of at least 0 for every shell number k")
    per_mode = np.where(counts > 0, energy / np.where(counts > 0, counts, 1.0), 0.0)[shells] * keep
    if not np.any(per_mode > 0):
        raise ValueError(f"the spectrum puts no energy into the shells of the {mesh.mx} x {mesh.my} x {mesh.mz} "
                         f"mesh (shells 1 to {counts.size - 1})")
    kx, ky, kz = (np.broadcast_to(c, shells.shape) for c in kappa)
    size = np.sqrt(kx * kx + ky * ky + kz * kz)
    safe = np.where(size > 0, size, 1.0)
    n = (kx / safe, ky / safe, kz / safe)
    # e1 perpendicular to kappa (kappa x z, or kappa x x where kappa lies along z), e2 = n x e1.
    along_z = np.abs(n[2]) > 0.9
    e1 = (np.where(along_z, 0.0, n[1]), np.where(along_z, n[2], -n[0]), np.where(along_z, -n[1], 0.0))
    norm = np.sqrt(e1[0] ** 2 + e1[1] ** 2 + e1[2] ** 2)
    e1 = tuple(c / np.where(norm > 0, norm, 1.0) for c in e1)
    e2 = (n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2], n[0] * e1[1] - n[1] * e1[0])
    # i kappa x (e1 + i s e2) = s |kappa| (e1 + i s e2): the mode of polarisation s carries the
    # helicity s |B|^2 / |kappa|.
    a = [np.zeros(shells.shape, dtype=np.complex128) for _ in range(3)]
    for s in (1.0, -1.0):
        amp = np.sqrt(per_mode * 0.5 * (1.0 + s * helicity)) / safe
        c = amp * np.exp(2j * np.pi * rng.random(shells.shape)) / np.sqrt(2.0)
        for j in range(3):
            a[j] += c * (e1[j] + 1j * s * e2[j])
    out = []
    for j, position in enumerate(("xedge", "yedge", "zedge")):
        f = np.where(keep, a[j], 0.0)
        # A value at offset delta from the cell centre: its mode at the grid points is f exp(i k.delta).
        shift = sum(o * np.float64(d) * kc for o, d, kc in zip(OFFSETS[position], mesh.spacing, k))
        f = _hermitian(f * np.exp(1j * shift))
        out.append(np.fft.irfftn(f, s=mesh.shape, axes=(0, 1, 2)) * mesh.size)
    return tuple(out)


def _face_energy(f, mesh, weight=1.0):
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    return 0.5 * weight * dv * sum(float(np.sum(np.asarray(c, dtype=np.float64) ** 2)) for c in f)


def _centre_energy(p, rho, mesh):
    """The history's ekin of the momenta p on the faces and a uniform density rho: the sum of
    |p_c|^2 / (2 rho) dV, p_c the mean of the two faces of a cell."""
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    total = 0.0
    for axis, c in zip((2, 1, 0), p):
        c = np.asarray(c, dtype=np.float64)
        total += float(np.sum((0.5 * (c + np.roll(c, -1, axis=axis))) ** 2))
    return 0.5 * dv * total / np.float64(rho)


def solenoidal(mesh, energy, spectrum=None, helicity=0.0, seed=None):
    """A random solenoidal vector on the faces: ((fx, fy, fz), (ax, ay, az)), f = stagger.curl(a) with
    a on the cell edges, float32, the shell spectrum `spectrum` (a function of the shell number k,
    default peaked(4)), the relative helicity `helicity` (-1 to 1) in every mode, and
    sum(f^2)/2 dV = `energy` over the faces. `seed` (an int or a numpy Generator) makes it
    reproducible."""
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    spectrum = spectrum if spectrum is not None else peaked(4.0)
    if not energy >= 0:
        raise ValueError(f"energy = {energy}: an energy is at least 0")
    a = _potential(mesh, spectrum, float(helicity), rng)
    f = stagger.curl(*(c.astype(np.float32) for c in a), mesh)
    scale = np.sqrt(np.float64(energy) / _face_energy(f, mesh))
    a = tuple((c * scale).astype(np.float32) for c in a)
    return stagger.curl(*a, mesh), a


def turbulence(mesh, ekin=0.05, emag=0.05, helicity=0.0, spectrum=None, field_spectrum=None, rho=1.0,
               pressure=1.0, gamma=5.0 / 3.0, seed=1):
    """Decaying turbulence: uniform density rho and pressure (e = pressure / (gamma - 1)), a random
    solenoidal velocity of kinetic energy `ekin` in the box and a random solenoidal magnetic field of
    energy `emag` and relative magnetic helicity `helicity` (-1 to 1), each with the shell spectrum
    `spectrum` (field_spectrum for the field, when given; default peaked(4)), independent of each
    other. The energies are those the run's history reports at t = 0. The rms velocity is
    sqrt(2 ekin / (rho V)), V = sx sy sz; the sound speed sqrt(gamma pressure / rho); run it with
    the same gamma. The momenta are rho times the velocity, so that they too have no divergence."""
    if not rho > 0 or not pressure > 0:
        raise ValueError(f"rho = {rho}, pressure = {pressure}: both must be above 0")
    if not ekin >= 0:
        raise ValueError(f"ekin = {ekin}: an energy is at least 0")
    v_seed, b_seed = np.random.SeedSequence(seed).spawn(2)
    rho32 = np.float32(rho)
    u, _ = solenoidal(mesh, 1.0, spectrum, 0.0, np.random.default_rng(v_seed))
    scale = np.sqrt(np.float64(ekin) / _centre_energy([np.float64(rho32) * c for c in u], rho32, mesh))
    p = [(np.float64(rho32) * scale * c.astype(np.float64)).astype(np.float32) for c in u]
    b, _ = solenoidal(mesh, emag, field_spectrum if field_spectrum is not None else spectrum, helicity,
                      np.random.default_rng(b_seed))
    values = {"rho": rho32, "e": np.float64(pressure) / (np.float64(gamma) - 1.0),
              "px": p[0], "py": p[1], "pz": p[2], "bx": b[0], "by": b[1], "bz": b[2]}
    return _state(mesh, values)
