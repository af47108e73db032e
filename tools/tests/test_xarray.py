"""Runs and snapshots as xarray Datasets: every position's coordinates, times, the reader's values,
and views of the memory map rather than copies."""
import importlib
import os
import subprocess
import sys
import tracemalloc
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, POSITION, Mesh

try:
    import xarray  # noqa: F401
    # Loaded here, as xarray is: compiling a module is no part of what opening a run allocates.
    import mhdtools.labelled  # noqa: F401
except ImportError:
    xarray = None

DIMS = {"centre": ("z", "y", "x"), "xface": ("z", "y", "x_face"), "yface": ("z", "y_face", "x"),
        "zface": ("z_face", "y", "x")}


@unittest.skipIf(xarray is None, "python3-xarray is not installed")
class Datasets(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = cls.tmp.sub("run")
        cls.mesh = Mesh(6, 5, 4, sx=1.2, sy=1.0, sz=0.8)
        rng = np.random.default_rng(5)
        for s, t in ((1, 0.0), (2, 0.25), (3, 0.5)):
            state = {f: rng.standard_normal(cls.mesh.shape).astype(np.float32) for f in FIELDS}
            mhdtools.write_snapshot(cls.dir, cls.mesh, state, t=t, dt=0.001 * s, number=s)
        mhdtools.write_input(cls.dir, cls.mesh, iread=3, tsnap=0.25, nsnap=4, mhd={"gamma": 1.4},
                             init_model={"kv": [2, 3]})
        cls.case = mhdtools.open_run(cls.dir)

    def test_run_dataset(self):
        run, m = self.case, self.mesh
        ds = run.to_xarray()
        self.assertEqual(list(ds.data_vars), list(FIELDS))
        for f in FIELDS:
            with self.subTest(field=f):
                da = ds[f]
                self.assertEqual(da.dims, ("time",) + DIMS[POSITION[f]])
                self.assertEqual((da.dtype, da.attrs["position"]), (np.float32, POSITION[f]))
                for name, c in zip(DIMS[POSITION[f]][::-1], m.coords(f)):
                    np.testing.assert_array_equal(da[name].values, c)
                for s in range(1, run.nsnap + 1):
                    np.testing.assert_array_equal(da.isel(time=s - 1).values.view(np.uint32),
                                                  np.asarray(run.field(f, s)).view(np.uint32))
                # a view of the memory map, not a copy, and read-only like it
                self.assertTrue(np.shares_memory(da.data, run._data))
                self.assertFalse(da.data.flags.writeable)
        np.testing.assert_array_equal(ds.x_face.values, m.coords("centre")[0] - np.float64(m.dx) / 2)
        np.testing.assert_array_equal(ds.time.values, np.float32([0.0, 0.25, 0.5]))
        np.testing.assert_array_equal(ds.dt.values, np.float32([0.001, 0.002, 0.003]))
        np.testing.assert_array_equal(ds.snapshot.values, [1, 2, 3])
        a = ds.attrs
        self.assertEqual((a["mx"], a["my"], a["mz"]), (6, 5, 4))
        self.assertEqual((a["sx"], a["sz"], a["dx"]), (float(np.float32(1.2)), float(np.float32(0.8)), float(m.dx)))
        self.assertEqual(a["box_lower"], [float(v) for v in m.lower])
        self.assertEqual((a["mhd.gamma"], a["io.iread"], a["mhd.nu1"]), (float(np.float32(1.4)), 3, float(np.float32(0.05))))
        self.assertEqual(a["init_model.kv"], [2.0, 3.0, 16.0])
        # Labels select what indexing gives: bx at the x-face of index 2, snapshot 2, by time.
        np.testing.assert_array_equal(ds.bx.sel(time=0.25, x_face=ds.x_face[1]).values, run.field("bx", 2)[:, :, 1])

    def test_snapshot_dataset(self):
        snap = self.case.snapshot(2)
        ds = snap.to_xarray()
        for f in FIELDS:
            with self.subTest(field=f):
                self.assertEqual(ds[f].dims, DIMS[POSITION[f]])
                np.testing.assert_array_equal(ds[f].values, snap[f])
                self.assertTrue(np.shares_memory(ds[f].data, self.case._data))
        self.assertEqual((float(ds.time), float(ds.dt), int(ds.snapshot)), (0.25, float(np.float32(0.002)), 2))

    def test_opening_a_large_run_allocates_nothing_large(self):
        # 128^3, four snapshots of which the first three were never written: a sparse 256 MB file.
        # Opening and labelling it take well under a megabyte; a slice reads one plane.
        d = self.tmp.sub("large")
        mesh = Mesh(128, 128, 128)
        mhdtools.write_snapshot(d, mesh, mhdtools.initial.uniform(mesh, rho=4.0), t=0.4, number=4)
        # The module is compiled before the count starts (its compilation alone takes some
        # hundreds of kilobytes that grow with its text); what is counted is the run's.
        importlib.import_module("mhdtools.labelled")
        tracemalloc.start()
        ds = mhdtools.open_run(d).to_xarray()
        plane = ds.rho.isel(time=-1, z=5).values
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        self.assertLess(peak, 1 << 18)
        self.assertEqual(plane.shape, (128, 128))
        np.testing.assert_array_equal(plane, 4.0)
        self.assertEqual(ds.rho.nbytes, 4 * 4 * 128 ** 3)

    def test_arithmetic_across_positions_is_refused_before_anything_is_made(self):
        from mhdtools.labelled import MixedPositionsError
        ds, c = self.case.to_xarray(), self.case.to_xarray(centred=True)
        one = self.case.snapshot(2).to_xarray()
        refused = {"bx * by": lambda: ds.bx * ds.by, "rho + bx": lambda: ds.rho + ds.bx,
                   "bz / rho": lambda: ds.bz / ds.rho, "px ** pz": lambda: ds.px ** ds.pz,
                   "by < bx": lambda: ds.by < ds.bx,
                   "a snapshot's bx * by": lambda: one.bx * one.by,
                   "centred rho * bx": lambda: c.rho * ds.bx, "bx * centred rho": lambda: ds.bx * c.rho,
                   "bx of one time * rho": lambda: ds.bx.isel(time=0) * ds.rho.isel(time=1)}
        for what, op in refused.items():
            with self.subTest(refused=what):
                with self.assertRaisesRegex(MixedPositionsError, r"lie at different places of the staggered mesh: "
                                            r".* take the centred view, run\.to_xarray\(centred=True\)"):
                    op()
        kept = {"bx * bx": (lambda: ds.bx * ds.bx, ("time", "z", "y", "x_face")),
                "rho * e": (lambda: ds.rho * ds.e, ("time", "z", "y", "x")),
                "2 * bz": (lambda: 2 * ds.bz, ("time", "z_face", "y", "x")),
                "rho * time": (lambda: ds.rho * ds.time, ("time", "z", "y", "x")),
                "bx - mean of rho": (lambda: ds.bx - ds.rho.mean(), ("time", "z", "y", "x_face")),
                "a plane of bx * one of rho": (lambda: ds.bx.isel(x_face=0) * ds.rho.isel(x=0), ("time", "z", "y")),
                "centred bx * by": (lambda: c.bx * c.by, ("time", "z", "y", "x"))}
        for what, (op, dims) in kept.items():
            with self.subTest(kept=what):
                self.assertEqual(op().dims, dims)
        np.testing.assert_array_equal((ds.bx * ds.bx).isel(time=1).values, np.square(self.case.field("bx", 2)))

    def test_the_refusal_at_128_cubed_allocates_nothing_large(self):
        from mhdtools.labelled import MixedPositionsError
        d = self.tmp.sub("large mixed")
        mesh = Mesh(128, 128, 128)
        mhdtools.write_snapshot(d, mesh, mhdtools.initial.uniform(mesh, rho=4.0), t=0.4, number=2)
        ds = mhdtools.open_run(d).to_xarray()
        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)
        with self.assertRaisesRegex(MixedPositionsError, r"to a 6-D array of 2\.75e\+11 bytes"):
            ds.bx * ds.by
        self.assertLess(tracemalloc.get_traced_memory()[1], 1 << 20)


class LazySubmodules(unittest.TestCase):
    def test_plot_is_an_attribute_and_matplotlib_waits_for_it(self):
        code = ("import sys, mhdtools\n"
                "print('matplotlib' in sys.modules, 'xarray' in sys.modules)\n"
                "print(callable(mhdtools.plot.plot_slice), callable(mhdtools.movie.write_movie))\n")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=support.TOOLS))
        self.assertEqual((p.returncode, p.stdout.split()), (0, ["False", "False", "True", "True"]), p.stderr)


class WithoutXarray(unittest.TestCase):
    def test_the_rest_works_without_it(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        mhdtools.write_initial(tmp.path, Mesh(5, 1, 1), mhdtools.initial.uniform(Mesh(5, 1, 1)))
        code = ("import sys; sys.modules['xarray'] = None\n"
                "import mhdtools, mhdtools.plot, mhdtools.spectra, mhdtools.xdmf\n"
                f"run = mhdtools.open_run({tmp.path!r}); print(run.field('rho', 1).sum())\n"
                "try:\n    run.to_xarray()\nexcept ImportError as err:\n    print('ImportError')\n")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=support.TOOLS))
        self.assertEqual((p.returncode, p.stdout.split()), (0, ["5.0", "ImportError"]), p.stderr)


if __name__ == "__main__":
    unittest.main()
