"""The random solenoidal states of mhdtools.initial: their energies, spectra and helicities measured
back, their divergence with the solver's operators, and a real run started from one whose history
reports the energies asked for at t = 0."""
import os
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import Mesh, initial, spectra, stagger


def face_energy(f, mesh):
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    return 0.5 * dv * sum(np.sum(np.asarray(c, np.float64) ** 2) for c in f)


def history_ekin(state, mesh):
    """sum |p_c|^2 / (2 rho) dV with p_c the mean of the two faces of a cell, as the history has it."""
    dv = np.float64(mesh.dx) * np.float64(mesh.dy) * np.float64(mesh.dz)
    pc2 = sum((0.5 * (state[p].astype(np.float64) + np.roll(state[p], -1, axis=a))) ** 2
              for p, a in (("px", 2), ("py", 1), ("pz", 0)))
    return 0.5 * dv * np.sum(pc2 / state["rho"].astype(np.float64))


CASES = [  # mesh, ekin, emag, helicity, spectrum
    (Mesh(32, 32, 32), 0.1, 0.05, 1.0, initial.peaked(4)),
    (Mesh(24, 16, 12, sx=2.0, sy=1.0, sz=0.75), 0.02, 0.3, -0.5, initial.power_law(-5 / 3, 1, 6)),
    (Mesh(32, 32, 1), 0.5, 0.01, 0.0, initial.peaked(3, slope=2)),
    (Mesh(15, 9, 7), 1.0, 1.0, 0.25, initial.peaked(2)),
]


class Turbulence(unittest.TestCase):
    def test_energy_spectrum_helicity_and_divergence(self):
        for mesh, ekin, emag, h, spectrum in CASES:
            state = initial.turbulence(mesh, ekin=ekin, emag=emag, helicity=h, spectrum=spectrum, rho=1.3,
                                       pressure=0.7, seed=5)
            b = (state["bx"], state["by"], state["bz"])
            with self.subTest(mesh=mesh):
                self.assertEqual(sorted(state), sorted(mhdtools.FIELDS))
                for f in mhdtools.FIELDS:
                    self.assertEqual((state[f].dtype, state[f].shape), (np.float32, mesh.shape))
                np.testing.assert_array_equal(state["rho"], np.float32(1.3))
                np.testing.assert_array_equal(state["e"], np.float32(0.7 / (2 / 3)))
                self.assertAlmostEqual(face_energy(b, mesh) / emag, 1.0, delta=1e-6)
                self.assertAlmostEqual(history_ekin(state, mesh) / ekin, 1.0, delta=1e-6)
                # div B and div p with the solver's operators: float32 rounding of the terms, some
                # 1e-7 of |B|/dx; a field that is not the discrete curl gives about 1.
                for name, vec in (("B", b), ("p", (state["px"], state["py"], state["pz"]))):
                    scale = max(np.abs(c).max() for c in vec) / min(mesh.spacing[a] for a, m in
                                                                 enumerate((mesh.mx, mesh.my, mesh.mz)) if m > 1)
                    div = np.abs(stagger.divergence(*vec, mesh)).max()
                    self.assertLess(div, 2e-6 * scale, name)
                shifted = (np.roll(b[0], 1, axis=1), b[1], b[2])
                self.assertGreater(np.abs(stagger.divergence(*shifted, mesh)).max(), 0.01 * scale)
                # Every mode of a shell has the same energy: the shell spectrum is the one asked for,
                # and the relative helicity of every shell the one asked for.
                m = spectra.helicity(state, mesh)
                full = spectrum(m["k"])
                # (down to the float32 rounding of the fields, some 1e-12 of the energy)
                on = full > 0
                self.assertLess(m["emag"][~on].sum(), 1e-12 * emag)
                c = m["emag"][on].sum() / full[on].sum()
                np.testing.assert_allclose(m["emag"][on], c * full[on], rtol=1e-5, atol=1e-9 * emag)
                np.testing.assert_allclose(m["emag"].sum(), emag, rtol=1e-6)
                big = m["emag"] > 1e-6 * emag
                np.testing.assert_allclose(m["hmag"][big] / m["hmax"][big], h, atol=2e-5)

    def test_the_helicity_is_the_volume_integral_of_a_dot_b(self):
        # Against real space: A and B of solenoidal() taken to the cell centres and summed; the
        # interpolations differ from the Fourier measure by their error at the peak, k dx = 0.8.
        mesh = Mesh(32, 32, 32)
        for h in (1.0, -0.6):
            (bx, by, bz), (ax, ay, az) = initial.solenoidal(mesh, 0.2, initial.peaked(4), h, seed=9)
            c = lambda f, *ops: f if not ops else c(ops[0](f), *ops[1:])
            a_c = (c(ax, stagger.yup, stagger.zup), c(ay, stagger.xup, stagger.zup), c(az, stagger.xup, stagger.yup))
            b_c = (stagger.xup(bx), stagger.yup(by), stagger.zup(bz))
            dv = np.float64(mesh.dx) ** 3
            direct = dv * sum(np.sum(x.astype(np.float64) * y) for x, y in zip(a_c, b_c))
            m = spectra.helicity({"bx": bx, "by": by, "bz": bz}, mesh)
            with self.subTest(helicity=h):
                self.assertAlmostEqual(direct / m["hmag"].sum(), 1.0, delta=0.01)
                self.assertAlmostEqual(m["hmag"].sum() / m["hmax"].sum(), h, delta=1e-5)
                # the potential's curl is the field, bit for bit
                for got, want in zip(stagger.curl(ax, ay, az, mesh), (bx, by, bz)):
                    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))

    def test_seeds_and_refusals(self):
        mesh = Mesh(12, 12, 12)
        one, again, other = (initial.turbulence(mesh, seed=s) for s in (3, 3, 4))
        for f in mhdtools.FIELDS:
            np.testing.assert_array_equal(one[f], again[f])
        self.assertFalse(np.array_equal(one["bx"], other["bx"]))
        self.assertFalse(np.allclose(one["px"] / np.abs(one["px"]).max(), one["bx"] / np.abs(one["bx"]).max()))
        for kw, message in (({"helicity": 1.5}, "relative helicity"), ({"rho": 0.0}, "above 0"),
                            ({"spectrum": initial.power_law(-2, 40, 50)}, "no energy"),
                            ({"spectrum": lambda k: -k}, "at least 0"), ({"ekin": -1.0}, "at least 0")):
            with self.subTest(**{k: str(v) for k, v in kw.items()}):
                with self.assertRaisesRegex(ValueError, message):
                    initial.turbulence(mesh, **kw)


class DecayingRun(support.RunsCase):
    def test_the_history_reports_the_energies_at_t0_and_div_b_stays_at_rounding(self):
        mesh = Mesh(24, 24, 24)
        d = self.tmp.sub("decay")
        state = initial.turbulence(mesh, ekin=0.02, emag=0.01, helicity=1.0, pressure=1.0, seed=2)
        mhdtools.write_initial(d, mesh, state, dt=1e-3)
        mhdtools.write_input(d, mesh, iread=1, tsnap=0.05, nsnap=2, io={"nhist": 1})
        support.run_solver(d)
        h = mhdtools.open_run(d).history()
        self.assertAlmostEqual(h["ekin"][0] / 0.02, 1.0, delta=1e-6)
        self.assertAlmostEqual(h["emag"][0] / 0.01, 1.0, delta=1e-6)
        # the total of kinetic and magnetic energy decays; div B stays at the rounding level
        self.assertLess(h["ekin"].iloc[-1] + h["emag"].iloc[-1], 0.03)
        self.assertGreater(h["emag"].iloc[-1], 0.5 * 0.01)
        self.assertLess(float(h["divbmax"].max()), 1e-5 * float(h["bmax"].max()) / float(mesh.dx))


if __name__ == "__main__":
    unittest.main()
