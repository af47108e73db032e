"""Reader and writer on files built here; the staggered operators; the example initial states."""
import os
import struct
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, Mesh, RunFileError, initial, stagger


def encoded(mesh, s, f):
    """Field number f (0..7) of snapshot s whose element (i, j, k) (1-based, small meshes) holds
    100000 s + 10000 f + 100 k + 10 j + i."""
    k, j, i = np.meshgrid(np.arange(1, mesh.mz + 1), np.arange(1, mesh.my + 1), np.arange(1, mesh.mx + 1),
                          indexing="ij")
    return (100000 * s + 10000 * f + 100 * k + 10 * j + i).astype(np.float32)


class ReaderAndWriter(unittest.TestCase):
    def setUp(self):
        self.tmp = support.TempDir()
        self.addCleanup(self.tmp.cleanup)

    def test_layout_index_order_and_views(self):
        # Files written byte by byte here with struct, independently of the writer.
        m = Mesh(4, 3, 2)
        d = self.tmp.sub("run")
        with open(os.path.join(d, "grid.nml"), "w") as f:
            f.write(m.to_text())
        with open(os.path.join(d, "snapshot.dat"), "wb") as f:
            for s in (1, 2):
                for fi in range(8):
                    for k in range(1, 3):
                        for j in range(1, 4):
                            for i in range(1, 5):
                                f.write(struct.pack("<f", 100000 * s + 10000 * fi + 100 * k + 10 * j + i))
        with open(os.path.join(d, "time.dat"), "wb") as f:
            f.write(struct.pack("<ffI", 0.0, 0.01, 0) + struct.pack("<ffI", 0.25, 0.004, 0) + b"\0" * 12)
        run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 2)      # time.dat may hold more records than snapshots
        np.testing.assert_array_equal(run.times, np.float32([0.0, 0.25]))
        np.testing.assert_array_equal(run.dts, np.float32([0.01, 0.004]))
        bz = run.field("bz", 2)
        self.assertEqual((bz.shape, bz.dtype), ((2, 3, 4), np.float32))
        self.assertEqual(bz[1, 2, 3], 100000 * 2 + 10000 * 7 + 100 * 2 + 10 * 3 + 4)  # (i,j,k)=(4,3,2) at [k-1,j-1,i-1]
        self.assertEqual(bz.T[3, 2, 1], bz[1, 2, 3])
        for s in (1, 2):
            for fi, name in enumerate(FIELDS):
                np.testing.assert_array_equal(run.field(name, s), encoded(m, s, fi))
                self.assertEqual(run.offset(name, s), ((s - 1) * 8 + fi) * 96)
        # A view of the mapped file, not a copy, and read-only.
        self.assertTrue(np.shares_memory(run.field("rho", 1), run._data))
        self.assertFalse(bz.flags.writeable)
        snap = run.snapshot(2)
        self.assertEqual((snap.t, snap.number), (np.float32(0.25), 2))
        np.testing.assert_array_equal(snap.bx, run.field("bx", 2))
        self.assertEqual([s.number for s in run], [1, 2])
        for bad in (0, 3, -1):
            with self.assertRaisesRegex(IndexError, rf"snapshot {bad} is not on disk \(snapshots 1 to 2\)"):
                run.field("rho", bad)
        with self.assertRaisesRegex(KeyError, "unknown field 'b'"):
            run.field("b", 1)

    def test_writer_places_snapshots_and_keeps_the_others(self):
        m = Mesh(5, 3, 2, sx=2.0)
        d = os.path.join(self.tmp.path, "new", "run")
        states = {s: {f: encoded(m, s, fi) for fi, f in enumerate(FIELDS)} for s in (1, 3)}
        mhdtools.write_snapshot(d, m, states[3], t=0.3, dt=0.002, number=3)
        mhdtools.write_snapshot(d, m, states[1], t=0.1, dt=0.001, number=1)
        run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 3)
        self.assertEqual(run.mesh, m)
        np.testing.assert_array_equal(run.times, np.float32([0.1, 0.0, 0.3]))
        for fi, f in enumerate(FIELDS):
            np.testing.assert_array_equal(run.field(f, 1), states[1][f])
            np.testing.assert_array_equal(run.field(f, 2), 0.0)     # never written: zero bytes
            np.testing.assert_array_equal(run.field(f, 3), states[3][f])
        with open(os.path.join(d, "time.dat"), "rb") as f:
            self.assertEqual(f.read(12), struct.pack("<ffI", np.float32(0.1), np.float32(0.001), 0))
        # Numbers broadcast to uniform fields; a wrong shape or a missing field is refused.
        mhdtools.write_snapshot(d, m, dict(states[1], rho=2.5), number=2)
        np.testing.assert_array_equal(mhdtools.open_run(d).field("rho", 2), np.full(m.shape, 2.5, np.float32))
        with self.assertRaisesRegex(ValueError, r"field e of shape \(5, 3\) does not fit the mesh: a field has shape \(mz, my, mx\) = \(2, 3, 5\)"):
            mhdtools.write_snapshot(d, m, dict(states[1], e=np.zeros((5, 3))))
        with self.assertRaisesRegex(KeyError, "missing: bz; unknown: b"):
            mhdtools.write_snapshot(d, m, {**{f: 0 for f in FIELDS[:-1]}, "b": 0})
        # A snapshot of another mesh would garble those on disk.
        with self.assertRaisesRegex(RunFileError, "holds a 5 x 3 x 2 mesh; a snapshot of a 5 x 3 x 3 mesh"):
            mhdtools.write_snapshot(d, Mesh(5, 3, 3), initial.uniform(Mesh(5, 3, 3)))
        # A new run does not silently replace an old one.
        with self.assertRaisesRegex(FileExistsError, "snapshot.dat: already there"):
            mhdtools.write_initial(d, m, states[1])
        mhdtools.write_initial(d, m, states[1], t=0.5, overwrite=True)
        run = mhdtools.open_run(d)
        self.assertEqual((run.nsnap, run.times[0]), (1, np.float32(0.5)))
        self.assertEqual(os.path.getsize(os.path.join(d, "time.dat")), 12)

    def test_input_file_holds_every_group(self):
        m = Mesh(16, 8, 1, sy=0.5)
        path = mhdtools.write_input(self.tmp.path, m, iread=1, tsnap=0.05, nsnap=4, mhd={"gamma": 2.0, "nu1": 0.1},
                                    timestp={"cdt": 0.3}, comment="a test\ncase")
        from mhdtools.namelist import read_group
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.startswith("! a test\n! case\n"))
        v = read_group(text, "io", {"iread": ("integer", -1), "tsnap": ("real", 0.1), "nsnap": ("integer", 10)})
        self.assertEqual((v["iread"], v["tsnap"], v["nsnap"]), (1, np.float32(0.05), 4))
        self.assertEqual(Mesh.from_text(text, "input.txt"), m)
        for g in ("mhd", "timestp", "init", "init_model"):
            self.assertIn(f"&{g}\n", text)


class Operators(unittest.TestCase):
    def test_bit_for_bit_the_stencils_with_wrapped_indices(self):
        # Each stencil evaluated point by point with 1-based wrapped indices, in double, in the
        # order of its terms, against the shifted-array form.
        rng = np.random.default_rng(3)
        f = rng.standard_normal((5, 6, 7)).astype(np.float32)
        a, b, c = (float(w) for w in (stagger.A_INT, stagger.B_INT, stagger.C_INT))
        d = np.float32(0.1)
        ad, bd, cd = (float(w) for w in stagger.weights(d))
        stencils = {
            "up": lambda g, n: a * (g(n) + g(n + 1)) + b * (g(n - 1) + g(n + 2)) + c * (g(n - 2) + g(n + 3)),
            "dn": lambda g, n: a * (g(n - 1) + g(n)) + b * (g(n - 2) + g(n + 1)) + c * (g(n - 3) + g(n + 2)),
            "ddup": lambda g, n: ad * (g(n + 1) - g(n)) + bd * (g(n + 2) - g(n - 1)) + cd * (g(n + 3) - g(n - 2)),
            "dddn": lambda g, n: ad * (g(n) - g(n - 1)) + bd * (g(n + 1) - g(n - 2)) + cd * (g(n + 2) - g(n - 3)),
        }
        for axis, np_axis in (("x", 2), ("y", 1), ("z", 0)):
            m = f.shape[np_axis]
            for kind, stencil in stencils.items():
                op = getattr(stagger, kind.replace("up", axis + "up").replace("dn", axis + "dn"))
                got = op(f, d) if kind.startswith("dd") else op(f)
                want = np.empty_like(f)
                for idx in np.ndindex(f.shape):
                    def g(nn, idx=idx):
                        j = list(idx)
                        j[np_axis] = ((nn - 1) % m + m) % m  # index nn (1-based) wrapped
                        return float(f[tuple(j)])
                    want[idx] = np.float32(stencil(g, idx[np_axis] + 1))
                with self.subTest(operator=op.__name__):
                    self.assertEqual(got.dtype, np.float32)
                    np.testing.assert_array_equal(got, want)

    def test_up_and_dn_move_half_a_cell(self):
        # A sine sampled where a field lives comes out where the operator puts it, to sixth order
        # (an error of 1e-4 here; a shift the wrong way would be off by 0.2).
        m = Mesh(16, 12, 20, sx=1.0, sy=2.0, sz=0.5)
        for axis, (up, dn, ddup, dddn) in {
                "x": (stagger.xup, stagger.xdn, stagger.ddxup, stagger.ddxdn),
                "y": (stagger.yup, stagger.ydn, stagger.ddyup, stagger.ddydn),
                "z": (stagger.zup, stagger.zdn, stagger.ddzup, stagger.ddzdn)}.items():
            n = "xyz".index(axis)
            face = "xyz"[n] + "face"
            k = 2 * np.pi / float((m.sx, m.sy, m.sz)[n])
            d = m.spacing[n]
            at = lambda pos, fn: np.broadcast_to(fn(k * m.grid(pos)[n]), m.shape)  # noqa: E731
            centre_sin, face_sin = at("centre", np.sin), at(face, np.sin)
            with self.subTest(axis=axis):
                np.testing.assert_allclose(dn(centre_sin.astype(np.float32)), face_sin, atol=1e-3)
                np.testing.assert_allclose(up(face_sin.astype(np.float32)), centre_sin, atol=1e-3)
                np.testing.assert_allclose(ddup(face_sin.astype(np.float32), d) / k, at("centre", np.cos), atol=1e-3)
                np.testing.assert_allclose(dddn(centre_sin.astype(np.float32), d) / k, at(face, np.cos), atol=1e-3)
        flat = np.ones((1, 3, 8), np.float32) * np.arange(3, dtype=np.float32)[None, :, None]
        np.testing.assert_array_equal(stagger.zup(flat), flat)        # extent 1: a copy
        np.testing.assert_array_equal(stagger.ddzdn(flat, 0.1), 0.0)  # and a zero derivative


class InitialStates(unittest.TestCase):
    def test_fields_sit_where_they_live(self):
        m = Mesh(32, 8, 4)
        s = initial.sound_wave(m, amplitude=1e-2, rho0=1.0, pressure=0.6, gamma=5.0 / 3.0, axis="x")
        cs = np.sqrt(5.0 / 3.0 * 0.6)
        k = 2 * np.pi
        np.testing.assert_allclose(s["px"][0, 0], 1e-2 * cs * np.cos(k * (np.float64(m.x) - np.float64(m.dx) / 2)), rtol=1e-6)
        np.testing.assert_allclose(s["rho"][0, 0], 1 + 1e-2 * np.cos(k * m.x), rtol=1e-7)
        np.testing.assert_allclose(s["e"][0, 0] * (2.0 / 3.0), 0.6 * (1 + 5.0 / 3.0 * 1e-2 * np.cos(k * m.x)), rtol=1e-6)
        for name, st in (("orszag_tang", initial.orszag_tang(Mesh(24, 24, 1))),
                         ("shock_tube", initial.shock_tube(Mesh(16, 8, 8), b_normal=0.75, b_left=1.0, b_right=-1.0)),
                         ("sound_wave_z", initial.sound_wave(Mesh(8, 8, 16), axis="z"))):
            with self.subTest(state=name):
                self.assertEqual(sorted(st), sorted(FIELDS))
                for f in FIELDS:
                    self.assertEqual(st[f].dtype, np.float32)
                mesh = Mesh(*reversed(st["rho"].shape))
                np.testing.assert_array_equal(mhdtools.derived.divb(st, mesh), 0.0)
        tube = initial.shock_tube(Mesh(16, 4, 4), left=(1.0, 1.0), right=(0.125, 0.1), gamma=1.4)
        np.testing.assert_array_equal(tube["rho"][0, 0], np.float32([0.125] * 4 + [1.0] * 8 + [0.125] * 4))
        np.testing.assert_allclose(tube["e"][0, 0, 0], 0.1 / 0.4)


if __name__ == "__main__":
    unittest.main()
