"""The accuracy guide's claims on small meshes, with the script that measures its tables
(bench/accuracy.py) running the real solver: the smooth wave converges at about first order with
the default diffusivities, which scale with the spacing, and at third order, the order of the time
step, with the least diffusion; the exact wave and the wiggle count it relies on are what they say."""
import importlib.util
import math
import os
import tempfile
import unittest

import numpy as np

DOCS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(DOCS)
_spec = importlib.util.spec_from_file_location("accuracy", os.path.join(ROOT, "bench", "accuracy.py"))
accuracy = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(accuracy)
from mhdtools import Mesh, derived  # noqa: E402  (on the path through the script)


def mhd_exe():
    exe = os.environ.get("MHD_EXE")
    if not exe:
        raise unittest.SkipTest("MHD_EXE is not set: run through ctest, or set it to the solver's executable")
    return exe


class orders(unittest.TestCase):
    """The Alfven wave after one period at N = 16, 32, 64 (16 and 32 with the least diffusion)."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory(prefix="mhd-accuracy-")
        cls.addClassCleanup(tmp.cleanup)
        runner = accuracy.Runner(mhd_exe(), tmp.name, quiet=True)
        settings = {s[0]: s for s in accuracy.ALFVEN_SETTINGS}
        cls.defaults = accuracy.alfven_table(runner, [16, 32, 64], [settings["defaults"]])["defaults"]
        cls.least = accuracy.alfven_table(runner, [16, 32], [settings["least"]])["least"]

    def order(self, rows, i):
        return accuracy.observed_order(rows[i - 1][0], rows[i - 1][1], rows[i][0], rows[i][1])

    def test_the_defaults_converge_at_first_order(self):
        for i in (1, 2):
            with self.subTest(n=self.defaults[i][0]):
                self.assertGreater(self.order(self.defaults, i), 0.85)
                self.assertLess(self.order(self.defaults, i), 1.15)
        # The error is the wave's damping by nu = dx (nu0 + nu1 (u + ca)): a tenth or more at N = 16.
        self.assertGreater(self.defaults[0][1], 0.1)

    def test_the_least_diffusion_converges_at_the_order_of_the_time_step(self):
        self.assertGreaterEqual(self.order(self.least, 1), 2.5)
        # and lies two orders of magnitude below the defaults' error on the same mesh
        self.assertLess(self.least[0][1], 0.02 * self.defaults[0][1])

    def test_the_steps_sum_is_the_snapshot_s_time(self):
        # The steps summed from the history are those of the snapshot: one step more or less would
        # move the wave by a tenth of its wavelength. After some tens of steps the float32 clock has
        # not drifted enough to matter.
        for n, at_t, at_sum, *_ in self.least:
            self.assertAlmostEqual(at_t / at_sum, 1.0, delta=0.01)


class wave(unittest.TestCase):
    """The exact solution the errors are measured against."""

    def test_it_is_circularly_polarised_divergence_free_and_periodic(self):
        mesh = Mesh(32, 32, 1)
        state = accuracy.alfven_wave(mesh)
        b = derived.babs(state, mesh).astype(np.float64)
        np.testing.assert_allclose(b, math.sqrt(1.0 + accuracy.AMPLITUDE ** 2), rtol=1e-6)
        self.assertLess(np.abs(derived.divb(state, mesh)).max(), 1e-5)
        # velocity = -dB / sqrt(rho): the transverse momentum is minus the transverse field
        np.testing.assert_allclose(state["pz"], -state["bz"], atol=0)
        later = accuracy.alfven_wave(mesh, accuracy.PERIOD)
        for f in ("px", "py", "pz", "bx", "by", "bz"):
            np.testing.assert_allclose(later[f], state[f], atol=1e-6, err_msg=f)
        self.assertEqual(accuracy.wave_error(state, mesh, 0.0), 0.0)
        # a quarter period later the wave has moved: the error of the standing state is large
        self.assertGreater(accuracy.wave_error(state, mesh, 0.25 * accuracy.PERIOD), 1.0)


class wiggles(unittest.TestCase):
    """mesh_scale_extrema counts the points of two-cell oscillations per row, nothing else."""

    def test_cases(self):
        x = np.arange(64)
        step = np.where((x >= 16) & (x < 48), 1.0, 0.0)
        ringing = step.copy()
        ringing[16:20] = [1.1, 0.95, 1.03, 1.0]                # overshoot that rings over three cells
        cases = [
            ("smooth sine", np.sin(2 * np.pi * x / 64), 0.0),
            ("clean step", step, 0.0),
            ("ringing step", ringing, 3.0),                       # 1.1, 0.95, 1.03 alternate
            ("one isolated overshoot", np.where(x == 30, 1.5, step), 0.0),
            ("mesh-scale zigzag", (-1.0) ** x, 64.0),
            ("rounding noise on a step", step + 1e-6 * (-1.0) ** x, 0.0),
        ]
        for name, row, expected in cases:
            with self.subTest(name):
                self.assertEqual(accuracy.mesh_scale_extrema(np.tile(row, (3, 1))), expected)

    def test_rows_are_averaged(self):
        x = np.arange(32)
        rows = np.stack([np.sin(2 * np.pi * x / 32), (-1.0) ** x])
        self.assertEqual(accuracy.mesh_scale_extrema(rows), 16.0)


class interpolation(unittest.TestCase):
    def test_cost_of_an_error(self):
        rows = [(16, 1e-3, 0, 0.01), (32, 1.25e-4, 0, 0.08), (64, 1.5625e-5, 0, 0.64)]
        n, cpu = accuracy.cost_of_error(rows, 1e-4)
        # error ~ N^-3, CPU ~ N^3: error 1e-4 at N = 32 * 1.25^(1/3)
        self.assertAlmostEqual(n, 32 * 1.25 ** (1 / 3), places=9)
        self.assertAlmostEqual(cpu, 0.08 * 1.25, places=9)
        self.assertIsNone(accuracy.cost_of_error(rows, 1e-6))
        self.assertEqual(accuracy.cost_of_error(rows, 1e-2), (16, 0.01))

    def test_richardson_limit(self):
        limit, order = accuracy.extrapolated([1.0 + 8.0, 1.0 + 4.0, 1.0 + 2.0])
        self.assertAlmostEqual(limit, 1.0, places=12)
        self.assertAlmostEqual(order, 1.0, places=12)
        limit, order = accuracy.extrapolated([0.5 - 0.16, 0.5 - 0.02, 0.5 - 0.0025])
        self.assertAlmostEqual(limit, 0.5, places=12)
        self.assertAlmostEqual(order, 3.0, places=12)
        self.assertIsNone(accuracy.extrapolated([1.0, 2.0, 1.5]))     # not monotonic
        self.assertIsNone(accuracy.extrapolated([1.0, 1.1, 1.3]))     # differences growing


if __name__ == "__main__":
    unittest.main()
