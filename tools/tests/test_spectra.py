"""Energy spectra: a single Fourier mode lands in its shell, shells sum to the energy in the box
(Parseval), non-cubic and flat boxes count wave numbers in units of 2 pi over the longest side."""
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, Mesh, derived, initial, spectra


def volume(mesh):
    return np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)


def single_mode(mesh, field, n, amplitude=0.3, rho=1.0):
    """A uniform state with rho and a cosine of n = (nx, ny, nz) wavelengths in the box in `field`."""
    st = initial.uniform(mesh, rho=rho)
    x, y, z = mesh.grid(mhdtools.POSITION[field])
    phase = 2 * np.pi * (n[0] * x / np.float64(mesh.sx) + n[1] * y / np.float64(mesh.sy) + n[2] * z / np.float64(mesh.sz))
    st[field] = np.ascontiguousarray(np.broadcast_to(amplitude * np.cos(phase + 0.4), mesh.shape), dtype=np.float32)
    return st


class Spectra(unittest.TestCase):
    def test_a_single_mode_puts_its_energy_in_its_shell(self):
        # (mesh, field, wavelengths in the box along x, y, z, shell, k0)
        cube, long_box, flat = Mesh(16, 16, 16), Mesh(32, 16, 8, sx=2.0, sy=1.0, sz=0.5), Mesh(24, 24, 1, sz=0.05)
        cases = [
            (cube, "bx", (0, 3, 0), 3, 2 * np.pi),
            (cube, "bz", (2, 1, 2), 3, 2 * np.pi),
            (cube, "px", (5, 0, 0), 5, 2 * np.pi),
            (long_box, "by", (3, 0, 0), 3, np.pi),        # k = 2 pi 3 / 2 = 3 k0
            (long_box, "bz", (0, 0, 1), 4, np.pi),        # k = 2 pi / 0.5 = 4 k0
            (long_box, "py", (2, 1, 0), 3, np.pi),        # |k| = 2 pi sqrt(1 + 1) = 2.83 k0
            (long_box, "pz", (0, 3, 1), 7, np.pi),        # |k| = 2 pi sqrt(9 + 4) = 7.21 k0
            (flat, "bx", (0, 2, 0), 2, 2 * np.pi),        # z has no modes: L is the longest of x, y
            (flat, "py", (4, 0, 0), 4, 2 * np.pi),
        ]
        for mesh, field, n, shell, k0 in cases:
            with self.subTest(mesh=mesh, field=field, n=n):
                st = single_mode(mesh, field, n, rho=2.0)
                s = spectra.spectra(st, mesh)
                self.assertEqual(s["k0"], k0)
                e = s["ekin"] if field.startswith("p") else s["emag"]
                other = s["emag"] if field.startswith("p") else s["ekin"]
                np.testing.assert_array_equal(s["k"], np.arange(len(e)))
                self.assertGreater(e[shell], 0)
                self.assertLess(np.delete(e, shell).max(), 1e-12 * e[shell])
                self.assertLess(other.max(), 1e-12 * e[shell])
                # all of the box's energy of that kind
                total = (derived.ekin if field.startswith("p") else derived.emag)(st, mesh).sum(dtype=np.float64) * volume(mesh)
                self.assertAlmostEqual(e[shell] / total, 1.0, delta=1e-6)

    def test_shells_sum_to_the_energy_in_the_box(self):
        rng = np.random.default_rng(2)
        for mesh in (Mesh(12, 10, 8, sx=1.2, sy=3.0, sz=0.8), Mesh(9, 1, 7), Mesh(16, 16, 16)):
            st = {f: rng.standard_normal(mesh.shape).astype(np.float32) for f in FIELDS}
            st["rho"] = np.exp(0.3 * st["rho"]).astype(np.float32)
            with self.subTest(mesh=mesh):
                s = spectra.spectra(st, mesh)
                dv = volume(mesh)
                # against the energy densities, which are rounded to float32 point by point
                self.assertAlmostEqual(s["ekin"].sum() / (derived.ekin(st, mesh).sum(dtype=np.float64) * dv), 1, delta=1e-6)
                self.assertAlmostEqual(s["emag"].sum() / (derived.emag(st, mesh).sum(dtype=np.float64) * dv), 1, delta=1e-6)
                # and exactly, but for the rounding of the transform, for the components themselves
                c = [st["bx"], st["py"]]
                k, e = spectra.shell_spectrum(c, mesh)
                want = 0.5 * dv * sum(np.sum(np.float64(a) ** 2) for a in c)
                self.assertAlmostEqual(e.sum() / want, 1.0, delta=1e-12)

    def test_spectrum_of_a_solver_snapshot_is_what_is_plotted(self):
        import matplotlib.pyplot as plt
        from mhdtools.plot import plot_spectrum
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        support.run_solver(tmp.path, support.SMALL_CASE)
        run = mhdtools.open_run(tmp.path)
        s = spectra.spectra(run.snapshot(run.nsnap))
        fig = plot_spectrum(run)
        self.addCleanup(plt.close, fig)
        kin, mag = fig.axes[0].lines
        keep = s["ekin"][1:] > 0
        np.testing.assert_array_equal(kin.get_xdata(), s["k"][1:][keep])
        np.testing.assert_array_equal(kin.get_ydata(), s["ekin"][1:][keep])
        np.testing.assert_array_equal(mag.get_ydata(), s["emag"][1:])
        # The solver's initial field: modes of 1 and 4 wavelengths in the box with weights kv amp of
        # 1 and 0.52 (the third, of 16 wavelengths, is zero on the points of a 16^3 mesh).
        e0 = spectra.spectra(run.snapshot(1))["emag"]
        self.assertLess(np.delete(e0, [1, 4]).max(), 1e-10 * e0.sum())
        self.assertAlmostEqual(e0[4] / e0[1], 0.52 ** 2, delta=1e-3)


if __name__ == "__main__":
    unittest.main()
