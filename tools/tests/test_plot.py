"""The plotting command on a run of the solver: PNG images of the requested size with something drawn."""
import contextlib
import io
import os
import subprocess
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS
from mhdtools.derived import QUANTITIES
from mhdtools.plot import main, plot_series, plot_slice

PLOT = os.path.join(support.TOOLS, "mhd-plot")


class Plots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.dir = cls.tmp.sub("small")
        support.run_solver(cls.dir, support.SMALL_CASE)
        cls.case = mhdtools.open_run(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_image(self, path, size, drawn_at_least=0.15):
        width, height, pixels = support.png_image(path)
        self.assertEqual((width, height), size)
        self.assertEqual(pixels.shape[:2], (height, width))
        rgb = pixels[..., :3].reshape(-1, 3)
        colours = np.unique(np.round(rgb * 255).astype(np.uint8), axis=0)
        drawn = np.mean(np.any(rgb < 0.95, axis=1))
        # A colour map over a field and a colour bar cover a good part of the canvas with many
        # colours; curves, axes and text a smaller part, with the shades of their smoothed edges.
        self.assertGreater(len(colours), 64, path)
        self.assertGreater(drawn, drawn_at_least, path)

    def test_command_line_slice_and_series(self):
        out = os.path.join(self.tmp.path, "bz.png")
        p = subprocess.run([PLOT, "slice", self.dir, "-f", "bz", "-s", "2", "--plane", "y", "--index", "3",
                            "-o", out, "--size", "640x480"], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout.strip(), p.stderr), (0, out, ""))
        self.assert_image(out, (640, 480))
        p = subprocess.run([PLOT, "series", self.dir], capture_output=True, text=True, cwd=self.tmp.path)
        self.assertEqual((p.returncode, p.stdout.strip()), (0, "series.png"), p.stderr)
        self.assert_image(os.path.join(self.tmp.path, "series.png"), (800, 600), 0.03)

    def test_every_field_and_derived_quantity(self):
        planes = "xyz"
        for n, name in enumerate(FIELDS + tuple(QUANTITIES)):
            with self.subTest(quantity=name):
                out = os.path.join(self.tmp.path, f"{name}.png")
                plane = planes[n % 3]
                self.assertEqual(plot_slice(self.case, name, plane=plane, at=0.5, out=out, size=(400, 300)), out)
                self.assert_image(out, (400, 300))
        out = plot_series(self.case, os.path.join(self.tmp.path, "s.png"), size=(500, 700))
        self.assert_image(out, (500, 700), 0.03)

    def test_mistakes_are_reported_without_a_traceback(self):
        for args, message in ((["slice", self.dir, "-f", "temperature"], "unknown quantity 'temperature'"),
                              (["slice", self.dir, "-s", "9"], "snapshot 9 is not on disk (snapshots 1 to 3)"),
                              (["slice", self.dir, "--index", "17"], "plane index 17 outside 1 to 16 along z"),
                              (["series", os.path.join(self.tmp.path, "none")], "none/grid.nml: no such file")):
            with self.subTest(args=args):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    status = main(args)
                self.assertEqual(status, 1)
                self.assertIn(message, err.getvalue())
                self.assertTrue(err.getvalue().startswith("mhd-plot: "), err.getvalue())


if __name__ == "__main__":
    unittest.main()
