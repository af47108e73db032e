"""A run's snapshot as a yt dataset (Debian python3-yt): its centred fields against the tools'
centred view bit for bit, the units of yt's derived fields against the solver's energies, and yt's
slices, projections and profiles on it."""
import os
import unittest
import warnings

import numpy as np

from tests import support
import mhdtools
from mhdtools import derived

# An unequal box and mesh, so that an axis taken for another shows; gamma other than the default.
CASE = """&grid  mx = 12, my = 10, mz = 8, sx = 1.2, sy = 1.0, sz = 0.8 /
&mhd   gamma = 1.4 /
&io    iread = 0, tsnap = 0.02, nsnap = 2 /
&timestp /
&init  b0 = 1.0, beta = 0.1 /
&init_model kv = 1.0, 2.0, 3.0 /
"""


def yt_module():
    try:
        import yt
    except ImportError:
        raise unittest.SkipTest("yt is not installed (Debian python3-yt)") from None
    yt.set_log_level(40)
    return yt


class YtDataset(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.yt = yt_module()
        cls.dir = cls.tmp.sub("yt")
        support.run_solver(cls.dir, CASE)
        cls.mrun = mhdtools.open_run(cls.dir)
        cls.ds = cls.mrun.to_yt(2)

    def grid(self, ds, field):
        return ds.index.grids[0][field]

    def test_the_centred_fields_are_those_of_the_centred_view_bit_for_bit(self):
        ds, c = self.ds, self.mrun.to_xarray(centred=True).isel(time=1)
        m = self.mrun.mesh
        self.assertEqual(tuple(ds.domain_dimensions), (m.mx, m.my, m.mz))
        for f in mhdtools.FIELDS:
            got = self.grid(ds, ("stream", f))
            with self.subTest(field=f):
                self.assertEqual(str(got.units), str(ds.quan(1, mhdtools.ytdata.UNITS[f]).units))
                want = c[f].values.T            # yt indexes [i, j, k]
                self.assertEqual(want.dtype, np.float32)
                np.testing.assert_array_equal(got.d, want.astype(np.float64))
                np.testing.assert_array_equal(got.d.astype(np.float32).view(np.uint32), want.view(np.uint32))
        # yt's names hold the same values, the velocity that of derived.centred_velocity
        np.testing.assert_array_equal(self.grid(ds, ("gas", "density")).d, c.rho.values.T)
        np.testing.assert_array_equal(self.grid(ds, ("stream", "magnetic_field_y")).d, c.by.values.T)
        snap = self.mrun.snapshot(2)
        for n, u in enumerate(derived.centred_velocity(snap)):
            np.testing.assert_array_equal(self.grid(ds, ("stream", f"velocity_{'xyz'[n]}")).d, u.T)
        # the cells: centre of index i at dx (i - 1), the box from -dx/2 to sx - dx/2, periodic
        for axis, (d, s, coord) in enumerate(zip(m.spacing, (m.sx, m.sy, m.sz), (m.x, m.y, m.z))):
            x = self.grid(ds, ("index", "xyz"[axis])).d
            line = np.moveaxis(x, axis, 0)[(slice(None),) + (0,) * 2]
            np.testing.assert_allclose(line, coord.astype(np.float64), atol=1e-6)
            self.assertAlmostEqual(float(ds.domain_left_edge[axis]), -0.5 * float(d), places=12)
            self.assertAlmostEqual(float(ds.domain_width[axis]), float(s), places=6)
        self.assertTrue(all(ds.periodicity))
        self.assertAlmostEqual(float(ds.current_time), float(self.mrun.times[1]), places=12)

    def test_the_units_give_the_solver_s_energies(self):
        c = self.mrun.to_xarray(centred=True).isel(time=1)
        b2 = sum(c[b].values.astype(np.float64) ** 2 for b in ("bx", "by", "bz")).T
        rho = c.rho.values.T.astype(np.float64)
        code = "code_mass/(code_length*code_time**2)"
        for units in ({}, {"length_unit": (2.0, "pc"), "time_unit": (3.0, "Myr"), "mass_unit": (5.0, "Msun")}):
            ds = self.ds if not units else self.mrun.to_yt(2, **units)
            with self.subTest(units=units):
                emag = self.grid(ds, ("gas", "magnetic_energy_density")).to(code).d
                np.testing.assert_allclose(emag, 0.5 * b2, rtol=1e-10)
                va = self.grid(ds, ("gas", "alfven_speed")).to("code_length/code_time").d
                np.testing.assert_allclose(va, np.sqrt(b2 / rho), rtol=1e-10)
                p = self.grid(ds, ("gas", "pressure")).to(code).d
                np.testing.assert_allclose(p, 0.4 * c.e.values.T, rtol=1e-6)   # gamma = 1.4 of input.txt
                ekin = self.grid(ds, ("gas", "kinetic_energy_density")).to(code).d
                want = derived.ekin(self.mrun.snapshot(2)).T
                np.testing.assert_allclose(ekin, want, rtol=1e-6, atol=1e-7 * want.max())

    def test_slice_projection_and_profile(self):
        yt, ds = self.yt, self.ds
        out = self.tmp.sub("plots")
        for n, plot in enumerate((yt.SlicePlot(ds, "z", ("gas", "density")),
                     yt.ProjectionPlot(ds, "x", ("gas", "magnetic_energy_density")),
                     yt.ProfilePlot(ds.all_data(), ("gas", "density"), ("gas", "velocity_magnitude"),
                                    weight_field=("gas", "cell_volume")))):
            plot.save(os.path.join(out, f"plot{n}.png"))
        names = sorted(os.listdir(out))
        self.assertEqual(len(names), 3, names)
        for name in names:
            width, height, _ = support.png_image(os.path.join(out, name))
            self.assertGreater(min(width, height), 100, name)
        # A projection is the integral along the line of sight: sum of rho dz over each column.
        proj = ds.proj(("gas", "density"), "z")
        frb = proj.to_frb(ds.domain_width[0], (12, 10), height=ds.domain_width[1])
        rho = self.mrun.to_xarray(centred=True).rho.isel(time=1).values.astype(np.float64)
        column = rho.sum(axis=0) * np.float64(self.mrun.mesh.dz)
        got = frb[("gas", "density")].to("code_mass/code_length**2").d
        np.testing.assert_allclose(np.sort(got.ravel()), np.sort(column.ravel()), rtol=1e-6)

    def test_a_subset_of_fields(self):
        ds = self.mrun.to_yt(1, fields=("rho", "bz"))
        self.assertEqual(sorted(f for t, f in ds.field_list),
                         ["bz", "density", "magnetic_field_z", "rho"])
        with self.assertRaisesRegex(KeyError, "unknown field 'uz'"):
            self.mrun.to_yt(1, fields=("uz",))
        self.assertAlmostEqual(float(self.mrun.to_yt().current_time), float(self.mrun.times[-1]), places=12)


if __name__ == "__main__":
    unittest.main()
