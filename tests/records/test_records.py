"""The files beside the snapshots (history.txt, the slice files) under stops, kills and damage: every
stop and restart ends with the files of a run that went through; every damaged file the solver
refuses gives one line and leaves the directory as it was (the table of damaged.py)."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import damaged  # noqa: E402

STOP = re.compile(r"^stopped by \S+ after step \d+ \(t = [^)]+\): (?:the last complete snapshot is (\d+) .*|"
                  r"final snapshot (\d+) written; restart with iread = \2, iwrite = \2 .*)\n$")
# A 16^3 box to t = 0.06, a snapshot every 0.01, history rows every 2 steps, frames every 0.003.
CASE = """&grid  mx = 16, my = 16, mz = 16 /
&mhd   /
&io    iread = {iread}, {iwrite}tsnap = 0.01, nsnap = 6, nhist = 2, tslice = 0.003, zslice = 3,
       yslice = 4, slice_fields = 'bz', 'divb', 'uabs'{extra} /
&timestp /
&init  b0 = 1.0 /
&init_model /
"""


def mhd_exe():
    exe = os.environ.get("MHD_EXE")
    if not exe:
        raise unittest.SkipTest("MHD_EXE is not set: run through ctest")
    return exe


def case(iread=0, iwrite=None, extra=""):
    return CASE.format(iread=iread, iwrite="" if iwrite is None else f"iwrite = {iwrite}, ", extra=extra)


def start(d, text):
    with open(os.path.join(d, "input.txt"), "w") as f:
        f.write(text)
    return subprocess.Popen([mhd_exe()], cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, OMP_NUM_THREADS="1"))


def run(d, text):
    p = start(d, text)
    out, err = p.communicate(timeout=600)
    return p.returncode, out, err


def files(d):
    return {n: v for n, v in damaged.listing(d).items() if n != "input.txt"}


def after_snapshot_lines(p, n):
    seen = 0
    while seen < n:
        line = p.stdout.readline()
        if not line:
            return
        seen += line.startswith(" write_snapshot:")


def last_complete(d):
    """The snapshots before the first record of time.dat marked as being written."""
    if not os.path.exists(os.path.join(d, "grid.nml")):
        return 0
    with open(os.path.join(d, "time.dat"), "rb") as f:
        t = f.read()
    size = os.path.getsize(os.path.join(d, "snapshot.dat")) // (8 * 4 * 16 ** 3)
    n = 0
    while n < min(len(t) // 12, size) and t[12 * n + 8:12 * n + 12] == b"\0\0\0\0":
        n += 1
    return n


class Records(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mhd-records-")
        cls.ref = os.path.join(cls.tmp.name, "ref")
        os.makedirs(cls.ref)
        status, _, err = run(cls.ref, case())
        assert status == 0, err
        cls.want = files(cls.ref)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def new_dir(self, name):
        d = os.path.join(self.tmp.name, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def test_stops_restarted_as_the_stop_line_says_end_with_the_files_of_a_run_that_went_through(self):
        # Wherever each stop lands, the files end as those of the run that went through: four stops
        # in a row, with the final snapshot of a stop and without.
        # A run long enough to be stopped four times on any machine (to t = 0.2).
        longer = {"nsnap = 6": "nsnap = 20"}

        def long_case(**kw):
            text = case(**kw)
            for a, b in longer.items():
                text = text.replace(a, b)
            return text

        ref = self.new_dir("stops-ref")
        status, _, err = run(ref, long_case())
        self.assertEqual(status, 0, err)
        want = files(ref)
        for stopsnap, sig in ((1, signal.SIGUSR1), (1, signal.SIGTERM), (0, signal.SIGINT)):
            with self.subTest(stopsnap=stopsnap, signal=sig.name):
                d = self.new_dir(f"stops-{stopsnap}-{sig.name}")
                extra = f", stopsnap = {stopsnap}"
                text, stops = long_case(extra=extra), 0
                for k, delay in ((1, 0.03), (2, 0.06), (3, 0.0), (2, 0.045)):
                    p = start(d, text)
                    after_snapshot_lines(p, k)
                    time.sleep(delay)  # (between two steps, most likely: a final snapshot then)
                    p.send_signal(sig)
                    _, err = p.communicate(timeout=600)
                    if p.returncode == 0:
                        break
                    self.assertEqual(p.returncode, 3, err)
                    m = STOP.match(err)
                    self.assertIsNotNone(m, err)
                    stops += 1
                    s = int(m.group(2) or m.group(1))
                    text = long_case(iread=s, iwrite=s if m.group(2) else None, extra=extra)
                self.assertGreater(stops, 0)
                status, _, err = run(d, text)
                self.assertEqual(status, 0, err)
                self.assertEqual(files(d), want)

    def test_kills_inside_the_records_of_a_snapshot_restart_to_the_files_of_a_run_that_went_through(self):
        # Killed just after a snapshot line (inside the snapshot, its row or its frames), then
        # restarted from the last complete snapshot: the same files as a run that went through.
        for k, delay in ((1, 0.0), (2, 0.0005), (3, 0.001), (4, 0.002), (5, 0.0), (6, 0.003)):
            with self.subTest(snapshot_line=k, delay=delay):
                d = self.new_dir(f"kill-{k}")
                p = start(d, case())
                after_snapshot_lines(p, k)
                time.sleep(delay)
                p.kill()
                p.communicate(timeout=600)
                s = last_complete(d)
                status, _, err = run(d, case(iread=s) if s else case())
                self.assertEqual(status, 0, err)
                self.assertEqual(files(d), self.want)

    def test_a_run_of_no_step_gives_no_cost(self):
        d = self.new_dir("no-step")
        for f in ("snapshot.dat", "time.dat", "grid.nml", "history.txt", "slice_z3.dat", "slice_y4.dat"):
            shutil.copy(os.path.join(self.ref, f), d)
        # Snapshot 7 lies beyond the end time 0.05.
        status, out, err = run(d, case(iread=7).replace("nsnap = 6", "nsnap = 5"))
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith("\ndone: no step, no cost per zone update\n"), out[-200:])
        self.assertNotIn("NaN", out)
        self.assertEqual(files(d)["snapshot.dat"], self.want["snapshot.dat"])

    def test_a_field_named_twice_is_one_field_of_the_slices(self):
        d = self.new_dir("twice")
        text = case().replace("'bz', 'divb', 'uabs'", "'bz', 'divb', 'bz', 'uabs', 'divb'")
        status, _, err = run(d, text)
        self.assertEqual(status, 0, err)
        self.assertEqual(files(d), self.want)


class DamagedFiles(unittest.TestCase):
    """The table of damaged.py: each refusal is one line and changes nothing; each accepted damage
    is continued, and where the table says so the run ends with the files of one that went through."""

    def test_the_table_of_damaged_files(self):
        with tempfile.TemporaryDirectory(prefix="mhd-damaged-") as tmp:
            run_dir = os.path.join(tmp, "run")
            os.makedirs(run_dir)
            damaged.make_run(run_dir, mhd_exe())
            want = files(run_dir)
            for c in damaged.cases(run_dir):
                with self.subTest(case=c.name):
                    d = os.path.join(tmp, re.sub(r"\W+", "-", c.name))
                    shutil.copytree(run_dir, d)
                    c.damage(d)
                    with open(os.path.join(d, "input.txt"), "w") as f:
                        f.write(c.input)
                    before = damaged.listing(d)
                    status, _, err = run(d, c.input)
                    if c.solver:
                        self.assertEqual(status, 1, err)
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertTrue(err.startswith(c.solver), err)
                        self.assertEqual(damaged.listing(d), before, "the directory changed")
                    else:
                        self.assertEqual(status, 0, err)
                        if c.same:
                            self.assertEqual(files(d), want)
                    if os.path.exists(os.path.join(d, "grid.nml")):
                        os.chmod(os.path.join(d, "grid.nml"), 0o644)


if __name__ == "__main__":
    unittest.main()
