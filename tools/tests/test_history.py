"""The history file of real runs: its rows against numpy on the snapshots at the same times, bit for
bit; the same bytes for 1 and 7 threads; a restart from a middle snapshot continues it byte for
byte; a run that does not ask for it writes no such file and echoes group io as before."""
import os
import shutil
import subprocess
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools.history import COLUMNS, FORCED_COLUMNS, read_history, row_of

CASE = """&grid  mx = 12, my = 10, mz = 8, sx = 1.2, sy = 1.0, sz = 0.8 /
&mhd   gamma = {gamma} /
&io    iread = {iread}, tsnap = 0.01, nsnap = 4 {hist} /
&timestp nprint = 5 /
&init  b0 = 1.0, beta = 0.1 /
&init_model kv = 1.0, 2.0, 3.0 /
"""


def run(directory, threads=2, check=True, **kw):
    kw.setdefault("gamma", 1.6666666)
    kw.setdefault("iread", 0)
    kw.setdefault("hist", ", nhist = 1")
    return support.run_solver(directory, CASE.format(**kw), check=check, threads=threads)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class History(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()

    def test_rows_at_the_snapshots_are_numpy_s_values_bit_for_bit(self):
        for gamma in (1.6666666, 1.0):
            with self.subTest(gamma=gamma):
                d = self.tmp.sub(f"numpy-{gamma}")
                run(d, gamma=gamma)
                h = mhdtools.open_run(d).history()
                self.assertEqual(list(h.columns), list(COLUMNS))
                self.assertEqual(list(h["it"]), list(range(len(h))))       # a row every step, from step 0
                case = mhdtools.open_run(d)
                self.assertEqual(case.nsnap, 5)
                for snap in case:
                    rows = h[h["t"] == snap.t]
                    self.assertEqual(len(rows), 1, snap.t)
                    want = row_of(snap, gamma=gamma, it=int(rows["it"].iloc[0]))
                    for c in COLUMNS:
                        got, exp = rows[c].iloc[0], want[c]
                        self.assertEqual(np.float64(got).tobytes(), np.float64(exp).tobytes(),
                                         f"{c} of snapshot {snap.number}: {got!r} != {exp!r}")
                # the quantities mean what they say: mass and momentum as conserved as float32 allows
                self.assertAlmostEqual(h["mass"].iloc[-1], h["mass"].iloc[0], delta=1e-6)
                self.assertTrue((h["px"].abs() < 1e-6).all())

    def test_a_forced_run_has_the_power_column_and_the_rows_of_snapshots_are_numpy_s(self):
        d = self.tmp.sub("forced")
        text = CASE.format(gamma=1.0, iread=0, hist=", nhist = 1") + \
            "&force kind = 'ou', kmin = 1, kmax = 2.5, power = 0.5, tcorr = 0.02, seed = 3 /\n"
        support.run_solver(d, text, threads=2)
        h = read_history(d)
        self.assertEqual(list(h.columns), list(FORCED_COLUMNS))
        self.assertEqual(h["power"].iloc[0], 0.0)
        self.assertTrue((h["power"].iloc[1:] != 0).all())
        for snap in mhdtools.open_run(d):
            rows = h[h["t"] == snap.t]
            want = row_of(snap, gamma=1.0, it=int(rows["it"].iloc[0]))
            for c in COLUMNS:
                self.assertEqual(np.float64(rows[c].iloc[0]).tobytes(), np.float64(want[c]).tobytes(), c)

    def test_mach_numbers_at_rest_and_without_a_field(self):
        # A gas at rest without a field, a sound wave without a field, a cold gas at rest in a field:
        # the Mach numbers are 0 at rest and infinite for motion that nothing limits, never the
        # largest negative float; the solver's rows are numpy's, bit for bit.
        mesh = mhdtools.Mesh(8, 6, 4)
        states = {
            "rest, no field": (mhdtools.initial.uniform(mesh), 0.0, 0.0),
            "sound wave, no field": (mhdtools.initial.sound_wave(mesh, amplitude=1e-2), None, np.inf),
            "cold, at rest, in a field": (mhdtools.initial.uniform(mesh, e=0.0, b=(0.5, 0.0, 0.0)), 0.0, 0.0),
        }
        for name, (state, mach, alfven) in states.items():
            with self.subTest(name):
                d = self.tmp.sub(name.replace(" ", "-").replace(",", ""))
                mhdtools.write_initial(d, mesh, state)
                support.run_solver(d, "&grid mx=8 my=6 mz=4 /\n&mhd /\n&io iread=1 tsnap=0.01 nsnap=0 nhist=1 /\n"
                                      "&timestp /\n&init /\n&init_model /\n")
                h = read_history(d)
                want = row_of(mhdtools.open_run(d).snapshot(1))
                for c in ("machmax", "alfvenmax"):
                    self.assertEqual(np.float64(h[c].iloc[0]).tobytes(), np.float64(want[c]).tobytes(), c)
                if mach is not None:
                    self.assertTrue((h["machmax"] == mach).all(), list(h["machmax"]))
                else:
                    self.assertTrue(((h["machmax"] > 0) & np.isfinite(h["machmax"])).all(), list(h["machmax"]))
                self.assertTrue((h["alfvenmax"] == alfven).all(), list(h["alfvenmax"]))

    def test_threads_give_the_same_bytes(self):
        files = []
        for threads in (1, 7):
            d = self.tmp.sub(f"threads-{threads}")
            run(d, threads=threads, hist=", nhist = 2, thist = 0.003")
            files.append(read(os.path.join(d, "history.txt")))
        self.assertEqual(files[0], files[1])

    def test_a_restart_from_a_middle_snapshot_continues_the_file_byte_for_byte(self):
        whole = self.tmp.sub("whole")
        hist = ", nhist = 3, thist = 0.0045"
        run(whole, hist=hist)
        want = read(os.path.join(whole, "history.txt"))
        h = read_history(whole)
        for s in (2, 3):
            for history_there in ("all rows", "rows to the snapshot"):
                with self.subTest(snapshot=s, history=history_there):
                    d = self.tmp.sub(f"restart-{s}-{history_there.replace(' ', '-')}")
                    for f in ("snapshot.dat", "time.dat", "grid.nml", "history.txt"):
                        shutil.copy(os.path.join(whole, f), d)
                    if history_there == "rows to the snapshot":
                        t = mhdtools.open_run(whole).times[s - 1]
                        keep = int(np.flatnonzero(h["t"].values == t)[0]) + 1
                        with open(os.path.join(d, "history.txt"), "r+b") as f:
                            f.truncate(len(want.splitlines(keepends=True)[0]) + keep * len(want.splitlines(keepends=True)[1]))
                    run(d, iread=s, hist=hist)
                    self.assertEqual(read(os.path.join(d, "history.txt")), want)

    def test_a_restart_without_its_row_starts_counting_at_the_restart(self):
        whole = self.tmp.sub("norow")
        run(whole, hist="")
        self.assertFalse(os.path.exists(os.path.join(whole, "history.txt")))
        run(whole, iread=3, hist=", nhist = 1")
        h = read_history(whole)
        case = mhdtools.open_run(whole)
        self.assertEqual((h["t"].iloc[0], h["it"].iloc[0]), (case.times[2], 0))
        self.assertEqual(list(h["it"]), list(range(len(h))))

    def test_a_run_without_the_variables_writes_no_history_and_echoes_io_as_before(self):
        d = self.tmp.sub("none")
        p = run(d, hist="")
        self.assertFalse(os.path.exists(os.path.join(d, "history.txt")))
        io = p.stdout[p.stdout.index("&io"):]
        self.assertEqual(io[:io.index("/") + 2], "&io\n iread = 0\n iwrite = 1\n tsnap = 0.01\n nsnap = 4\n/\n")
        p = run(d, hist=", nhist = 7, thist = 0.5")
        self.assertIn(" nsnap = 4\n nhist = 7\n thist = 0.5\n/\n", p.stdout)

    def test_the_file_reads_in_numpy_as_it_is(self):
        d = self.tmp.sub("plain")
        run(d, hist=", thist = 0.01")
        names = np.genfromtxt(os.path.join(d, "history.txt"), names=True, max_rows=1).dtype.names
        self.assertEqual(names, COLUMNS)
        a = np.loadtxt(os.path.join(d, "history.txt"))
        self.assertEqual(a.shape[1], len(COLUMNS))
        # a row at t = 0, one at every multiple of thist (which are the snapshot times here)
        self.assertEqual(len(a), 5)
        lengths = {len(line) for line in read(os.path.join(d, "history.txt")).splitlines()}
        self.assertEqual(len(lengths), 1)      # fixed-width lines

    def test_mhd_plot_history_draws_the_file(self):
        d = self.tmp.sub("plot")
        run(d)
        out = os.path.join(self.tmp.path, "h.png")
        p = subprocess.run([os.path.join(support.TOOLS, "mhd-plot"), "history", d, "-o", out], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual((p.returncode, p.stdout), (0, out + "\n"), p.stderr)
        w, h, img = support.png_image(out)
        self.assertEqual((w, h), (800, 600))
        d2 = self.tmp.sub("plot-none")
        run(d2, hist="")
        p = subprocess.run([os.path.join(support.TOOLS, "mhd-plot"), "history", d2], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 1)
        self.assertIn("history.txt: no such file (a run writes it when nhist or thist is set in group io)", p.stderr)

    def test_a_history_that_is_not_one_stops_the_restart_and_changes_nothing(self):
        d = self.tmp.sub("foreign")
        run(d, hist="")
        with open(os.path.join(d, "history.txt"), "w") as f:
            f.write("my own notes\n")
        before = {f: read(os.path.join(d, f)) for f in os.listdir(d) if f != "input.txt"}
        p = run(d, iread=2, hist=", nhist = 1", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("history.txt: its first line is not the header"), p.stderr)
        self.assertEqual(p.stderr.count("\n"), 1)
        self.assertEqual({f: read(os.path.join(d, f)) for f in os.listdir(d) if f != "input.txt"}, before)


if __name__ == "__main__":
    unittest.main()
