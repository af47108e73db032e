"""The XDMF description read back by the XDMF readers of python3-paraview's VTK."""
import importlib.util
import os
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


if __name__ == "__main__":
    unittest.main()
