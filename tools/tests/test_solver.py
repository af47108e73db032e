"""The tools on files the real solver wrote: the reader against the solver's own range lines, the
writer against the solver's bytes and its restart, and damaged copies of a real run."""
import os
import re
import resource
import shutil
import signal
import subprocess
import unittest
import warnings

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, Mesh, RunFileError, initial
from mhdtools.namelist import parse_real


class SolverRun(support.SmallRun):

    def test_reader_returns_the_values_of_the_range_lines(self):
        lines = re.findall(r"^ maxval\((\w+)\),minval\(\w+\) *: +(\S+) +(\S+)$", self.out, re.M)
        self.assertEqual([name for name, _, _ in lines], ["rho", "e", "bx", "by", "bz"])
        snap = self.case.snapshot(1)
        for name, hi, lo in lines:
            with self.subTest(field=name):
                f = snap[name]
                self.assertEqual(f.max(), parse_real(hi))
                self.assertEqual(f.min(), parse_real(lo))
        self.assertGreater(snap["bx"].max(), 1.0)  # the range of a real field, not a uniform one

    def test_snapshot_lines_times_and_mesh(self):
        written = re.findall(r"^ write_snapshot: +(\d+) time = +(\S+) +snapshot\.dat$", self.out, re.M)
        self.assertGreaterEqual(len(written), 3)
        self.assertEqual(self.case.nsnap, len(written))
        for (n, t), s in zip(written, self.case):
            self.assertEqual((int(n), t), (s.number, f"{s.t:.6f}"))
        self.assertEqual(self.case.mesh, Mesh(16, 16, 16))
        self.assertTrue(np.all(np.diff(self.case.times) > 0))
        self.assertEqual(self.case.dts[0], np.float32(0.01))
        # the state changes: it is not the same record read again
        self.assertFalse(np.array_equal(self.case.field("bx", 1), self.case.field("bx", self.case.nsnap)))

    def test_writer_reproduces_the_solver_files_byte_for_byte(self):
        copy = self.tmp.sub("rewritten")
        for snap in self.case:
            mhdtools.write_snapshot(copy, self.case.mesh, dict(snap.items()), snap.t, snap.dt, snap.number)
        for name in ("snapshot.dat", "time.dat"):
            with open(os.path.join(self.dir, name), "rb") as a, open(os.path.join(copy, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name)
        self.assertEqual(Mesh.from_file(os.path.join(copy, "grid.nml")),
                         Mesh.from_file(os.path.join(self.dir, "grid.nml")))

    def test_damaged_files_give_clear_errors(self):
        record = 4 * 16 ** 3
        snapshot = 8 * record

        def damage_grid(d):
            with open(os.path.join(d, "grid.nml"), "w") as f:
                f.write("&grid mx = 15, my = 16, mz = 16 /\n")

        def cut(name, size):
            return lambda d: os.truncate(os.path.join(d, name), size)

        def wrong_name(d):
            with open(os.path.join(d, "grid.nml"), "w") as f:
                f.write("&grid mx = 16, my = 16, mz = 16, nx = 3 /\n")
        def huge_mesh(d):
            with open(os.path.join(d, "grid.nml"), "w") as f:
                f.write("&grid mx = 2147483647, my = 16, mz = 16 /\n")

        def loop(name):
            def make(d):
                os.remove(os.path.join(d, name))
                os.symlink(name, os.path.join(d, name))
            return make

        def dangling(name):
            def make(d):
                os.remove(os.path.join(d, name))
                os.symlink("nowhere.nml", os.path.join(d, name))
            return make

        def directory(name):
            def make(d):
                os.remove(os.path.join(d, name))
                os.mkdir(os.path.join(d, name))
            return make
        cases = [
            ("missing snapshot.dat", lambda d: os.remove(os.path.join(d, "snapshot.dat")),
             r"small/snapshot\.dat: no such file"),
            ("missing time.dat", lambda d: os.remove(os.path.join(d, "time.dat")), r"time\.dat: no such file"),
            ("missing grid.nml", lambda d: os.remove(os.path.join(d, "grid.nml")), r"grid\.nml: no such file"),
            ("mesh of another size", damage_grid,
             r"snapshot\.dat: \d+ bytes is not a whole number of snapshots of the 15 x 16 x 16 mesh of grid\.nml"
             r" \(122880 bytes each, 15360 per field\), and time\.dat holds no time for a snapshot 4: the mesh"
             r" does not fit the file"),
            ("cut inside a snapshot without its time", lambda d: (cut("snapshot.dat", 2 * snapshot + 100)(d),
                                                                  cut("time.dat", 24)(d)),
             r"snapshot\.dat: \d+ bytes is not a whole number of snapshots .* time\.dat holds no time for a snapshot 3"),
            ("time.dat short", cut("time.dat", 12),
             r"time\.dat: holds 1 times but snapshot\.dat holds \d+ snapshots"),
            # Cut inside the record of snapshot 3, the one a stopped run was marking, it is read up to
            # there (test_damaged); cut inside an earlier one, the snapshots after it have no time.
            ("time.dat cut inside a record", cut("time.dat", 18),
             r"time\.dat: holds 1 times and 6 bytes of another but snapshot\.dat holds 3 snapshots"),
            ("grid.nml unreadable", wrong_name, r"grid\.nml:1: group &grid: unknown variable 'nx'"),
            ("a mesh far beyond the files", huge_mesh,
             r"small/grid\.nml: a 2147483647 x 16 x 16 mesh \(17592186036224 bytes a snapshot\) does not fit the files:"
             r" snapshot\.dat holds 393216 bytes, 0 of its snapshots, but time\.dat holds 3 times"),
            ("snapshot.dat a link to itself", loop("snapshot.dat"),
             r"small/snapshot\.dat: a loop of symbolic links \(Too many levels of symbolic links\)"),
            ("grid.nml a dangling link", dangling("grid.nml"),
             r"small/grid\.nml: a symbolic link to nowhere\.nml, which does not exist"),
            ("time.dat a directory", directory("time.dat"), r"small/time\.dat: is a directory"),
        ]
        for what, damage, message in cases:
            with self.subTest(what):
                d = os.path.join(self.tmp.path, "damaged", "small")
                shutil.rmtree(os.path.dirname(d), ignore_errors=True)
                shutil.copytree(self.dir, d)
                damage(d)
                with self.assertRaisesRegex(RunFileError, message):
                    mhdtools.open_run(d)
        # A run stopped while it wrote snapshot 3 (its time is on disk): snapshots 1 and 2 are read,
        # with a warning that names the short one.
        for size, fields in ((2 * snapshot, None), (2 * snapshot + 100, 0), (2 * snapshot + 3 * record, 3),
                             (2 * snapshot + 7 * record + 4096, 7)):
            with self.subTest(size=size):
                d = os.path.join(self.tmp.path, "damaged", "small")
                shutil.rmtree(os.path.dirname(d), ignore_errors=True)
                shutil.copytree(self.dir, d)
                os.truncate(os.path.join(d, "snapshot.dat"), size)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    run = mhdtools.open_run(d)
                self.assertEqual(run.nsnap, 2)
                np.testing.assert_array_equal(run.field("bz", 2), self.case.field("bz", 2))
                if fields is None:
                    self.assertEqual((caught, run.incomplete), ([], None))
                    continue
                self.assertEqual([w.category for w in caught], [mhdtools.IncompleteSnapshotWarning])
                self.assertEqual(str(caught[0].message), run.incomplete)
                self.assertRegex(run.incomplete, rf"small/snapshot\.dat: snapshot 3 is incomplete: the file ends "
                                 rf"{size - 2 * snapshot} bytes into it \({fields} of its 8 fields whole\); "
                                 rf"reading the 2 complete snapshots before it")


class RestartFromOwnState(unittest.TestCase):
    def test_uniform_state_comes_back_bit_for_bit(self):
        # Every difference of a uniform state is exactly zero, so the step the solver takes changes
        # no field: the snapshot it writes next holds the state written here, bit for bit.
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        d = tmp.sub("uniform")
        mesh = Mesh(16, 8, 6, sx=1.0, sy=0.5, sz=0.375)
        state = initial.uniform(mesh, rho=1.2345678, e=0.7654321, p=(0.031, -0.017, 0.0053),
                                b=(0.3141593, -0.4472136, 0.2718282))
        t0 = np.float32(0.0999)
        mhdtools.write_initial(d, mesh, state, t=t0, dt=np.float32(1e-3))
        mhdtools.write_input(d, mesh, iread=1, tsnap=0.1, nsnap=1)
        out = support.run_solver(d).stdout
        self.assertIn(" read_snapshot:    1 time = 0.099900   snapshot.dat", out)
        self.assertIn(" write_snapshot:    2 time =", out)
        run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 2)
        self.assertEqual(run.times[0], t0)
        self.assertGreater(run.times[1], t0)
        for f in FIELDS:
            with self.subTest(field=f):
                a, b = run.field(f, 1), run.field(f, 2)
                np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
                np.testing.assert_array_equal(a, state[f])

    def test_solver_starts_from_a_state_built_here(self):
        # The Orszag-Tang vortex in a thin 3-D box: the solver loads it and evolves it; the field
        # stays divergence-free to rounding and the run reaches its end time.
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        d = tmp.sub("vortex")
        mesh = Mesh(24, 24, 1)
        mhdtools.write_initial(d, mesh, initial.orszag_tang(mesh), dt=1e-3)
        mhdtools.write_input(d, mesh, iread=1, tsnap=0.01, nsnap=2)
        support.run_solver(d)
        run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 3)
        self.assertGreaterEqual(run.times[-1], np.float32(0.02))
        last = run.snapshot(3)
        self.assertFalse(np.array_equal(last.px, run.field("px", 1)))
        divb = mhdtools.derived.divb(last)
        self.assertLess(np.abs(divb).max(), 1e-4 * mhdtools.derived.babs(last).max() / mesh.dx)
        np.testing.assert_array_equal(last.pz, 0.0)   # nothing drives motion along the uniform z


if __name__ == "__main__":
    unittest.main()


def file_bytes(directory):
    """{relative path: bytes} of every file under `directory` (links as their targets' names)."""
    out = {}
    for d, _, names in os.walk(directory):
        for n in names:
            p = os.path.join(d, n)
            if os.path.islink(p):
                out[os.path.relpath(p, directory)] = "-> " + os.readlink(p)
            else:
                with open(p, "rb") as f:
                    out[os.path.relpath(p, directory)] = f.read()
    return out


class ToolsOnARun(support.SmallRun):

    def copy(self, name):
        d = os.path.join(self.tmp.path, name)
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(self.dir, d, symlinks=True)
        return d

    def test_outputs_never_replace_the_runs_files(self):
        d = self.copy("guarded")
        os.symlink("snapshot.dat", os.path.join(d, "view.xmf"))
        os.symlink("time.dat", os.path.join(d, "picture.png"))
        os.link(os.path.join(d, "grid.nml"), os.path.join(d, "hard.xmf"))
        cases = [(["mhd-xdmf", d, "-o", name], f"{d}/{name}: is the run's {own}; choose another name for the output")
                 for name, own in (("snapshot.dat", "snapshot.dat"), ("time.dat", "time.dat"), ("grid.nml", "grid.nml"),
                                   ("input.txt", "input.txt"), ("./snapshot.dat", "snapshot.dat"),
                                   ("../guarded/time.dat", "time.dat"), ("view.xmf", "snapshot.dat"),
                                   ("hard.xmf", "grid.nml"))]
        cases += [(["mhd-plot", "slice", d, "-o", f"{d}/grid.nml"], f"{d}/grid.nml: is the run's grid.nml"),
                  (["mhd-plot", "series", d, "-o", f"{d}/picture.png"], f"{d}/picture.png: is the run's time.dat"),
                  (["mhd-plot", "movie", d, "-o", f"{d}/snapshot.dat"], f"{d}/snapshot.dat: is the run's snapshot.dat")]
        before = file_bytes(d)
        for args, message in cases:
            with self.subTest(args=args):
                p = support.run_tool(args[0], args[1:], cwd=self.tmp.path)
                self.assertEqual((p.returncode, p.stdout), (1, ""))
                self.assertEqual(p.stderr, f"{args[0]}: {message}" + ("" if message.endswith("output") else
                                                                      "; choose another name for the output") + "\n")
                self.assertEqual(file_bytes(d), before)
        p = support.run_tool("mhd-xdmf", [d, "-o", "mine.xmf"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, f"{d}/mine.xmf\n", ""))

    def test_a_file_size_limit_rolls_the_snapshot_back(self):
        # A file-size limit inside the fourth field of snapshot 3: the write fails with "File too
        # large", the run ends with one line, and the files hold snapshots 1 and 2 as they were.
        d = self.tmp.sub("limited")
        record, snapshot = 4 * 16 ** 3, 8 * 4 * 16 ** 3
        limit = 2 * snapshot + 3 * record + 1000
        with open(os.path.join(d, "input.txt"), "w") as f:
            f.write(support.SMALL_CASE)
        p = subprocess.run([support.mhd_exe()], cwd=d, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, OMP_NUM_THREADS="2"),
                           preexec_fn=lambda: (resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)),
                                               resource.setrlimit(resource.RLIMIT_CORE, (0, 0))))
        self.assertEqual((p.returncode, p.stderr),
                         (1, "write_snapshot: cannot write snapshot 3 to snapshot.dat: File too large\n"))
        self.assertEqual(os.path.getsize(os.path.join(d, "snapshot.dat")), 2 * snapshot)
        self.assertEqual(os.path.getsize(os.path.join(d, "time.dat")), 24)
        self.assertFalse(os.path.exists(os.path.join(d, "mhd.lock")))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 2)
        for f in FIELDS:
            np.testing.assert_array_equal(run.field(f, 2), self.case.field(f, 2))

    def test_a_run_killed_while_writing_a_snapshot(self):
        # What a run killed inside the fourth field of snapshot 3 leaves: record 3 of time.dat
        # marked as being written and snapshot.dat ending inside the snapshot. The tools read
        # snapshots 1 and 2 and say that 3 is incomplete.
        d = self.tmp.sub("killed")
        record, snapshot = 4 * 16 ** 3, 8 * 4 * 16 ** 3
        for name in ("snapshot.dat", "time.dat", "grid.nml", "input.txt"):
            shutil.copy(os.path.join(self.dir, name), d)
        os.truncate(os.path.join(d, "snapshot.dat"), 2 * snapshot + 3 * record + 1000)
        with open(os.path.join(d, "time.dat"), "r+b") as f:
            f.truncate(24)
            f.seek(24)
            f.write(mhdtools.reader.pending_record().tobytes())
        warning = (f"warning: {d}/time.dat: snapshot 3 is incomplete: its run stopped while writing it (time.dat"
                   " marks it as being written); reading the 2 complete snapshots before it\n")
        work = self.tmp.sub("work")
        before = file_bytes(d)
        for args, out in ((["mhd-plot", "slice", d], "rho-2-z9.png"), (["mhd-plot", "series", d], "series.png"),
                          (["mhd-plot", "spectrum", d], "spectrum.png"), (["mhd-xdmf", d], f"{d}/snapshot.xmf")):
            with self.subTest(args=args):
                p = support.run_tool(args[0], args[1:], cwd=work)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, out + "\n", f"{args[0]}: {warning}"))
        with open(os.path.join(d, "snapshot.xmf")) as f:
            self.assertEqual(f.read().count('<Grid Name="snapshot '), 2)
        after = file_bytes(d)
        del after["snapshot.xmf"]
        self.assertEqual(after, before)
        run = self.case
        with self.assertWarns(mhdtools.IncompleteSnapshotWarning):
            killed = mhdtools.open_run(d)
        for s in (1, 2):
            for f in FIELDS:
                np.testing.assert_array_equal(killed.field(f, s), run.field(f, s))
        # A marked snapshot in the middle of a run (an overwrite stopped half-way): the run ends
        # before it, for the tools and for a restart alike.
        shutil.copy(os.path.join(self.dir, "snapshot.dat"), d)
        shutil.copy(os.path.join(self.dir, "time.dat"), d)
        with open(os.path.join(d, "time.dat"), "r+b") as f:
            f.seek(12)
            f.write(mhdtools.reader.pending_record().tobytes())
        with self.assertWarnsRegex(mhdtools.IncompleteSnapshotWarning,
                                   r"snapshot 2 is incomplete: .*reading the 1 complete snapshot before it and leaving"
                                   r" out the 1 after it"):
            self.assertEqual(mhdtools.open_run(d).nsnap, 1)
        with open(os.path.join(d, "input.txt"), "w") as f:
            f.write(support.SMALL_CASE.replace("iread = 0", "iread = 3"))
        p = support.run_solver(d, check=False)
        self.assertEqual((p.returncode, p.stderr),
                         (1, "read_snapshot: snapshot 2 is incomplete (time.dat marks it as being written: the run"
                             " that wrote it stopped before it was complete); snapshot 3 lies beyond it; the last"
                             " complete snapshot is 1\n"))

    def test_write_input_refuses_what_the_solver_would_refuse(self):
        # Each value is refused before a file is written; written by hand, the solver stops on it.
        m = Mesh(16, 16, 16)
        cases = [
            ({"mhd": {"nu1": float("nan")}}, r"group &mhd: nu1 = nan: the solver reads only finite reals",
             "mhd", "nu1 = nan", r"bad value 'nan' for real 'nu1'"),
            ({"timestp": {"dt": float("inf")}}, r"group &timestp: dt = inf: the solver reads only finite reals",
             "timestp", "dt = inf", r"bad value 'inf' for real 'dt'"),
            ({"init": {"b0": 1e39}}, r"group &init: b0 = 1e\+39: the solver reads only finite reals \(beyond the largest float32\)",
             "init", "b0 = 1e39", r"bad value '1e39' for real 'b0'"),
            ({"mhd": {"nu5": 0.1}},
             r"group &mhd: unknown variable 'nu5' \(known: nu0, nu1, nu2, nu3, nur, nue, nub, nus, gamma, arithmetic\)",
             "mhd", "nu5 = 0.1", r"unknown variable 'nu5'"),
            ({"mhd": {"arithmetic": "fast"}}, r"group &mhd: arithmetic = 'fast': the solver reads one of 'exact'",
             "mhd", "arithmetic = 'fast'", r"bad value 'fast' for 'arithmetic'"),
            ({"nsnap": 2.5}, r"group &io: nsnap = 2.5: the solver reads an integer here",
             "io", "nsnap = 2.5", r"bad value '2.5' for integer 'nsnap'"),
            ({"timestp": {"nprint": 2 ** 31}}, r"group &timestp: nprint = 2147483648: outside the 32-bit integers",
             "timestp", "nprint = 2147483648", r"bad value '2147483648' for integer 'nprint'"),
            ({"init_model": {"kv": [1, 2, 3, 4]}}, r"group &init_model: kv takes 1 to 3 values, not 4",
             "init_model", "kv = 1, 2, 3, 4", r"too many values for 'kv'"),
            ({"init": {"beta": True}}, r"group &init: beta = True: no parameter of the solver is a logical",
             "init", "beta = .true.", r"bad value '.true.' for real 'beta'"),
        ]
        d = self.tmp.sub("inputs")
        good = mhdtools.write_input(d, m, iread=0, tsnap=0.02, nsnap=1)
        with open(good) as f:
            good_text = f.read()
        for kwargs, message, group, line, solver_message in cases:
            with self.subTest(kwargs=kwargs):
                args = dict(iread=0, tsnap=0.02, nsnap=1)
                args.update(kwargs)
                with self.assertRaisesRegex((ValueError, TypeError), message):
                    mhdtools.write_input(d, m, **args)
                self.assertEqual(os.listdir(d), ["input.txt"])
                with open(good) as f:
                    self.assertEqual(f.read(), good_text)
                run_dir = self.tmp.sub(f"by-hand-{group}")
                p = support.run_solver(run_dir, good_text.replace(f"&{group}\n", f"&{group}\n {line}\n"), check=False)
                self.assertNotEqual(p.returncode, 0)
                self.assertRegex(p.stderr, f"input.txt:\\d+: group &{group}: {solver_message}")
                self.assertFalse(os.path.exists(os.path.join(run_dir, "snapshot.dat")))
