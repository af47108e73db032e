"""The XDMF description read back by the XDMF readers of python3-paraview's VTK."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, Mesh
from mhdtools.xdmf import write_xdmf

READERS = ("vtkXdmf3Reader", "vtkXdmfReader")
HERE = os.path.dirname(os.path.abspath(__file__))


def have_paraview():
    try:
        return importlib.util.find_spec("vtkmodules.vtkIOXdmf3") is not None
    except ImportError:
        return False


class XdmfReadBack(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        if not have_paraview():
            raise unittest.SkipTest("python3-paraview is not installed (apt-get install python3-paraview): "
                                    "no XDMF reader to check the .xmf files with")
        super().setUpClass()

    def read(self, kind, xmf):
        out = os.path.join(self.tmp.path, f"{kind}.npz")
        # From another directory than the run's: the data file is found relative to the .xmf.
        p = subprocess.run([sys.executable, os.path.join(HERE, "xdmf_read.py"), kind, xmf, out],
                           cwd=self.tmp.path, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, f"{kind} failed on {xmf}:\n{p.stdout}\n{p.stderr}")
        with np.load(out) as z:
            return dict(z)

    def check(self, run, xmf, readers=READERS):
        m = run.mesh
        for kind in readers:
            with self.subTest(reader=kind):
                got = self.read(kind, xmf)
                # Times exactly the float32 values of time.dat; a box of mx x my x mz cells.
                np.testing.assert_array_equal(got["times"], run.times.astype(np.float64))
                np.testing.assert_array_equal(got["dims"], [m.mx + 1, m.my + 1, m.mz + 1])
                np.testing.assert_array_equal(got["origin"], np.float64(m.lower))
                np.testing.assert_array_equal(got["spacing"], np.float64(m.spacing))
                for n, snap in enumerate(run):
                    for f in FIELDS:
                        a = got[f"{f}_{n}"]
                        self.assertEqual(a.dtype, np.float32)
                        np.testing.assert_array_equal(a.view(np.uint32), np.asarray(snap[f]).reshape(-1).view(np.uint32),
                                                      f"{kind}: {f} of snapshot {snap.number}")

    def test_every_field_and_time_of_an_uneven_mesh(self):
        # Distinct extents and random bits catch a swapped axis or a wrong offset.
        d = self.tmp.sub("uneven")
        mesh = Mesh(7, 5, 3, sx=2.0, sy=1.0, sz=0.25)
        rng = np.random.default_rng(11)
        for s, t in ((1, 0.0), (2, 0.0123457), (3, 0.5)):
            state = {f: rng.standard_normal(mesh.shape).astype(np.float32) for f in FIELDS}
            mhdtools.write_snapshot(d, mesh, state, t=t, dt=0.001, number=s)
        self.check(mhdtools.open_run(d), write_xdmf(d))

    def test_a_run_of_the_solver(self):
        d = self.tmp.sub("solver")
        support.run_solver(d, support.SMALL_CASE)
        self.assertEqual(subprocess.run([os.path.join(support.TOOLS, "mhd-xdmf"), d], capture_output=True,
                                        text=True).stdout.strip(), os.path.join(d, "snapshot.xmf"))
        run = mhdtools.open_run(d)
        self.assertGreaterEqual(run.nsnap, 3)
        # ParaView itself (paraview.simple picks the reader as its GUI does), and the VTK readers.
        self.check(run, os.path.join(d, "snapshot.xmf"), ("OpenDataFile",) + READERS)

    def test_the_readme_slice_renders_headless(self):
        # The README's script through a virtual display, with both ParaView programs that run it.
        if not shutil.which("xvfb-run"):
            self.fail("xvfb-run is missing (apt-get install xvfb; scripts/setup-packages test installs it)")
        with open(os.path.join(os.path.dirname(support.TOOLS), "README.md"), encoding="utf-8") as f:
            script = re.search(r"<!-- readme: slice\.py -->\n```python\n(.*?)\n```\n", f.read(), re.S).group(1)
        d = self.tmp.sub("headless")
        support.run_solver(d, support.SMALL_CASE)
        write_xdmf(d)
        with open(os.path.join(d, "slice.py"), "w") as f:
            f.write(script + "\n")
        for n, program in enumerate(("pvbatch", "pvpython")):
            with self.subTest(program=program):
                png = os.path.join(d, program + ".png")
                # Display numbers of this process's own: xvfb-run -a takes the first free one from 99
                # on, which another xvfb-run starting at the same moment can take too. On a loaded
                # machine a program now and then finds the virtual server gone ("bad X server
                # connection", about one run in five here, with nothing in the server's log): that
                # failure of the display, and only that one, is tried again on another number.
                for attempt in range(6):
                    display = str(200 + 12 * (os.getpid() % 2000) + 6 * n + attempt)
                    p = subprocess.run(["xvfb-run", "-a", "-n", display, program, "slice.py", "./snapshot.xmf", png],
                                       cwd=d, capture_output=True, text=True, timeout=300)
                    if p.returncode == 0 or "bad X server connection" not in p.stdout + p.stderr:
                        break
                self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[:2000])
                from PIL import Image
                with Image.open(png) as im:
                    self.assertEqual(im.size, (800, 600))
                    # The field's colours, not a blank view or the outline of the box.
                    self.assertGreater(len(set(im.convert("RGB").getdata())), 20)


if __name__ == "__main__":
    unittest.main()
