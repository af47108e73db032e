"""The centred xarray view against the solver's own interpolation bit for bit, its laziness and
speed on a 64^3 run, the derived quantities as DataArrays, and the attributes as the run used them."""
import os
import time
import tracemalloc
import unittest

import numpy as np

from tests import support
from tests.test_operators import solver_operators
import mhdtools
from mhdtools import FIELDS, POSITION, Mesh

try:
    import xarray  # noqa: F401
    # Loaded here, as xarray is: compiling a module is no part of what opening a run allocates.
    import mhdtools.labelled  # noqa: F401
except ImportError:
    xarray = None

CENTRING = {"xface": "xup", "yface": "yup", "zface": "zup"}


@unittest.skipIf(xarray is None, "python3-xarray is not installed")
class Centred(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = cls.tmp.sub("run")
        # Extents 1 (a copy), 4 (a stencil that wraps onto itself) and 7, values over many orders of
        # magnitude so that the order of the terms shows.
        cls.mesh = Mesh(7, 4, 5, sx=0.7, sz=1.5)
        rng = np.random.default_rng(11)
        cls.states = []
        for s in (1, 2):
            state = {f: (rng.standard_normal(cls.mesh.shape) * 10.0 ** rng.uniform(-6, 6, cls.mesh.shape))
                     .astype(np.float32) for f in FIELDS}
            state["rho"] = np.abs(state["rho"]) + np.float32(0.5)
            cls.states.append(state)
            mhdtools.write_snapshot(cls.dir, cls.mesh, state, t=0.1 * s, dt=0.01, number=s)
        mhdtools.write_input(cls.dir, cls.mesh, iread=2, tsnap=0.1, nsnap=4)
        cls.case = mhdtools.open_run(cls.dir)

    def test_every_field_is_the_solver_s_interpolation_bit_for_bit(self):
        c = self.case.to_xarray(centred=True)
        for s, state in enumerate(self.states, start=1):
            for f in FIELDS:
                pos = POSITION[f]
                want = state[f] if pos == "centre" else solver_operators(state[f], self.mesh.spacing,
                                                                         self.tmp.path)[CENTRING[pos]]
                with self.subTest(field=f, snapshot=s):
                    self.assertEqual(c[f].dims, ("time", "z", "y", "x"))
                    got = c[f].isel(time=s - 1).values
                    self.assertEqual(got.dtype, np.float32)
                    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
                    # a selection of planes and rows gives the same bits as the whole field
                    part = c[f].isel(time=s - 1, z=[4, 0, 2], y=slice(1, 3)).values
                    np.testing.assert_array_equal(part.view(np.uint32), want[[4, 0, 2], 1:3].view(np.uint32))
                    one = self.case.snapshot(s).to_xarray(centred=True)[f]
                    self.assertEqual(one.dims, ("z", "y", "x"))
                    np.testing.assert_array_equal(one.isel(x=3).values.view(np.uint32), want[:, :, 3].view(np.uint32))
        np.testing.assert_array_equal(c.x.values, self.mesh.coords("centre")[0])
        np.testing.assert_array_equal(c.time.values, np.float32([0.1, 0.2]))

    def test_the_accessor_centres_the_snapshots_and_fields_a_dataset_holds(self):
        c = self.case.to_xarray(centred=True)
        ds = self.case.to_xarray()
        for got, want in ((ds.mhd.centred(), c), (ds.isel(time=[1])[["bx", "rho"]].mhd.centred(), c.isel(time=[1])),
                          (self.case.snapshot(2).to_xarray().mhd.centred(), c.isel(time=1))):
            with self.subTest(dims=dict(got.sizes)):
                self.assertEqual(dict(got.sizes), {k: v for k, v in want.sizes.items()})
                for f in got.data_vars:
                    np.testing.assert_array_equal(got[f].values.view(np.uint32), want[f].values.view(np.uint32))
                np.testing.assert_array_equal(got.time.values, want.time.values)
        self.assertEqual(list(ds.isel(time=[1])[["bx", "rho"]].mhd.centred().data_vars), ["rho", "bx"])
        with self.assertRaisesRegex(ValueError, "x_face has 3 of the mesh's 7 points"):
            ds.isel(x_face=slice(0, 3)).mhd.centred()

    def test_derived_quantities_are_dataarrays_of_the_run(self):
        for name in mhdtools.derived.QUANTITIES:
            with self.subTest(quantity=name):
                da = self.case.derived(name)
                self.assertEqual((da.dims, da.name, da.attrs["position"]), (("time", "z", "y", "x"), name, "centre"))
                self.assertIn("units", da.attrs)
                self.assertEqual(da.attrs["mx"], 7)
                want = mhdtools.derived.QUANTITIES[name][0](self.case.snapshot(2))
                np.testing.assert_array_equal(da.isel(time=1).values.view(np.uint32), want.view(np.uint32))
                np.testing.assert_array_equal(self.case.derived(name, 2).values.view(np.uint32), want.view(np.uint32))
                np.testing.assert_array_equal(da.z.values, self.mesh.coords("centre")[2])
        with self.assertRaises(KeyError):
            self.case.derived("vorticity")

    def test_attributes_are_the_values_the_run_used(self):
        a = self.case.to_xarray().attrs
        # iwrite and nprint as the solver derives them, gamma as the float32 it holds
        self.assertEqual((a["io.iread"], a["io.iwrite"], a["timestp.nprint"]), (2, 3, mhdtools.parameters.default_nprint(7, 4, 5)))
        self.assertEqual(a["mhd.gamma"], float(np.float32(5.0 / 3.0)))
        self.assertEqual(a["timestp.nprint"], 893)
        d = self.tmp.sub("explicit")
        with open(os.path.join(d, "input.txt"), "w") as f:
            f.write("&grid mx=2,my=2,mz=2 / &mhd / &io iread=0, iwrite=-1 / &timestp nprint=0 / &init / &init_model /\n")
        used = mhdtools.parameters.values_used(os.path.join(d, "input.txt"))
        self.assertEqual((used["io"]["iwrite"], used["timestp"]["nprint"]), (1, 0))


@unittest.skipIf(xarray is None, "python3-xarray is not installed")
class CentredOnARun(unittest.TestCase):
    def test_arithmetic_across_fields_stays_3d_and_fast_at_64_cubed(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        mesh = Mesh(64, 64, 64)
        rng = np.random.default_rng(3)
        state = {f: rng.standard_normal(mesh.shape).astype(np.float32) for f in FIELDS}
        state["rho"] = np.abs(state["rho"]) + np.float32(1)
        mhdtools.write_snapshot(tmp.path, mesh, state, t=0.0, number=1)
        run = mhdtools.open_run(tmp.path)
        tracemalloc.start()
        c = run.to_xarray(centred=True)
        opened = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        self.assertLess(opened, 1 << 20)      # lazy: nothing is interpolated before it is used
        start = time.perf_counter()
        ekin = (0.5 * (c.px ** 2 + c.py ** 2 + c.pz ** 2) / c.rho).isel(time=0).values
        took = time.perf_counter() - start
        self.assertEqual(ekin.shape, mesh.shape)
        # The time is reported, not held to a bound (the machine may be loaded).
        print(f"\n  0.5*(px**2+py**2+pz**2)/rho on the centred view of 64^3: {took:.3f} s")


if __name__ == "__main__":
    unittest.main()
