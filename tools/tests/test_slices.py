"""Slice files of real runs: every frame at a snapshot's time holds that snapshot's planes (and the
tools' derived babs, divb, face_speed and current) bit for bit; the same bytes for 1 and 7 threads; a restart from a middle
snapshot continues the files byte for byte; the movie from slices; bad planes and fields refused."""
import os
import shutil
import subprocess
import unittest

import numpy as np

from tests import support
import mhdtools

try:
    import xarray  # noqa: F401
except ImportError:
    xarray = None

CASE = """&grid  mx = 12, my = 10, mz = 8, sx = 1.2, sy = 1.0, sz = 0.8 /
&mhd   /
&io    iread = {iread}, tsnap = 0.01, nsnap = 4 {io} /
&timestp /
&init  b0 = 1.0, beta = 0.1 /
&init_model kv = 1.0, 2.0, 3.0 /
"""
PLANES = ", tslice = 0.005, xslice = 1, 12, yslice = 4, zslice = 8, 3"
NAMES = ["rho", "px", "py", "pz", "e", "bx", "by", "bz", "babs", "divb", "uabs", "jx", "jy", "jz"]
ALL = ", slice_fields = " + ", ".join(f"'{n}'" for n in NAMES)


def run(directory, threads=2, check=True, iread=0, io=PLANES + ALL):
    return support.run_solver(directory, CASE.format(iread=iread, io=io), check=check, threads=threads)


def slice_files(d):
    out = {}
    for f in sorted(os.listdir(d)):
        if f.startswith("slice_"):
            with open(os.path.join(d, f), "rb") as h:
                out[f] = h.read()
    return out


class Slices(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.whole = cls.tmp.sub("whole")
        run(cls.whole)

    def test_frames_at_the_snapshots_hold_their_planes_bit_for_bit(self):
        case = mhdtools.open_run(self.whole)
        self.assertEqual(case.slice_planes(), ["x1", "x12", "y4", "z3", "z8"])
        def derived_of(s):
            jx, jy, jz = mhdtools.derived.current(s)
            return {"babs": mhdtools.derived.babs(s), "divb": mhdtools.derived.divb(s),
                    "uabs": mhdtools.derived.face_speed(s), "jx": jx, "jy": jy, "jz": jz}
        derived = {s.number: derived_of(s) for s in case}
        matched = 0
        for plane in case.slice_planes():
            f = mhdtools.slices.open_slices(self.whole, plane)
            axis, n = plane[0], int(plane[1:])
            self.assertEqual(f.fields, NAMES)
            self.assertEqual(f.times[0], 0.0)
            self.assertTrue(np.all(np.diff(f.times) > 0))
            for snap in case:
                at = np.flatnonzero(f.times == snap.t)
                if not len(at):
                    continue
                matched += 1
                for name in f.fields:
                    full = derived[snap.number].get(name, snap[name] if name in mhdtools.FIELDS else None)
                    full = np.asarray(full)
                    want = np.take(full, n - 1, axis="zyx".index(axis))
                    with self.subTest(plane=plane, snapshot=snap.number, field=name):
                        np.testing.assert_array_equal(f.plane(name)[at[0]].view(np.uint32), want.view(np.uint32))
        self.assertGreaterEqual(matched, 5 * 3)

    @unittest.skipIf(xarray is None, "python3-xarray is not installed")
    def test_dataarrays_are_views_of_the_file_with_the_fields_coordinates(self):
        case = mhdtools.open_run(self.whole)
        bz = case.slices("z8", "bz")
        self.assertEqual((bz.dims, bz.shape[1:]), (("time", "y", "x"), (10, 12)))
        self.assertEqual(float(bz.z_face), float(case.mesh.coords("zface")[2][7]))
        bx = case.slices(("x", 12), "bx")
        self.assertEqual(bx.dims, ("time", "z", "y"))
        self.assertEqual(float(bx.x_face), float(case.mesh.coords("xface")[0][11]))
        self.assertFalse(bz.data.flags.writeable)
        self.assertIsInstance(bz.data.base, np.ndarray)
        ds = case.slices("y4")
        self.assertEqual(list(ds.data_vars), NAMES)
        with self.assertRaisesRegex(mhdtools.labelled.MixedPositionsError, r"x and x_face"):
            ds.bx * ds.rho
        self.assertEqual((ds.bx * ds.px).dims, ("time", "z", "x_face"))
        with self.assertRaises(mhdtools.RunFileError):
            case.slices("z5")

    def test_threads_give_the_same_bytes(self):
        d = self.tmp.sub("seven")
        run(d, threads=7)
        self.assertEqual(slice_files(d), slice_files(self.whole))
        d1 = self.tmp.sub("one")
        run(d1, threads=1)
        self.assertEqual(slice_files(d1), slice_files(self.whole))

    def test_a_restart_from_a_middle_snapshot_continues_the_files_byte_for_byte(self):
        want = slice_files(self.whole)
        for s in (2, 4):
            with self.subTest(snapshot=s):
                d = self.tmp.sub(f"restart-{s}")
                for f in ["snapshot.dat", "time.dat", "grid.nml"] + list(want):
                    shutil.copy(os.path.join(self.whole, f), d)
                run(d, iread=s)
                self.assertEqual(slice_files(d), want)

    def test_the_eight_fields_when_none_is_named(self):
        d = self.tmp.sub("default")
        run(d, io=", tslice = 0.02, zslice = 2")
        f = mhdtools.slices.open_slices(d, "z2")
        self.assertEqual(f.fields, list(mhdtools.FIELDS))

    def test_bad_planes_and_fields_stop_the_run_before_any_file(self):
        for io, msg in ((", tslice = 0.01, zslice = 9",
                         "input.txt: group &io: zslice(1) = 9 is not a plane of the mesh (1 to 8; 0 for none)"),
                        (", tslice = 0.01, xslice = 1, slice_fields = 'rho', 'vort'",
                         "input.txt: group &io: slice_fields: unknown field 'vort' (known: rho, px, py, pz, e, bx, "
                         "by, bz, babs, divb, uabs, jx, jy, jz)"),
                        (", slice_fields = 'rho' '3x'", "group &io: bad value ''3x'' for name 'slice_fields'")):
            with self.subTest(io=io):
                d = self.tmp.sub("bad")
                p = run(d, io=io, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertIn(msg, p.stderr)
                self.assertEqual(os.listdir(d), ["input.txt"])

    def test_mhd_plot_movie_from_slices(self):
        out = os.path.join(self.tmp.path, "bz.gif")
        p = subprocess.run([os.path.join(support.TOOLS, "mhd-plot"), "movie", self.whole, "--from-slices", "-f", "bz",
                            "--plane", "z", "--index", "8", "-o", out], capture_output=True, text=True, timeout=240)
        self.assertEqual((p.returncode, p.stdout), (0, out + "\n"), p.stderr)
        from PIL import Image
        with Image.open(out) as im:
            self.assertEqual(im.n_frames, len(mhdtools.slices.open_slices(self.whole, "z8").times))
        p = subprocess.run([os.path.join(support.TOOLS, "mhd-plot"), "movie", self.whole, "--from-slices", "-f", "bz",
                            "--plane", "z", "--index", "5", "-o", out], capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 1)
        self.assertIn("slice_z5.dat: no such file (the run's slices: x1, x12, y4, z3, z8", p.stderr)


if __name__ == "__main__":
    unittest.main()
