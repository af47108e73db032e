"""What a run directory tells beside its snapshots: later snapshots that an earlier, longer run
left behind those of the run of input.txt (a fresh run or a shorter restart over it), and a
snapshot that a run is writing now (its lock held) rather than one a stopped run left."""
import fcntl
import os
import shutil
import unittest
import warnings

from tests import support
import mhdtools

CASE = """&grid  mx = 8, my = 8, mz = 8 /
&mhd   /
&io    iread = {iread}, tsnap = {tsnap}, nsnap = {nsnap} /
&timestp /
&init  b0 = 1.0, beta = 0.1 /
&init_model /
"""


def opened(d):
    """The run of `d` and the messages of the warnings its opening gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run = mhdtools.open_run(d)
    return run, [f"{w.category.__name__}: {w.message}" for w in caught]


class EarlierRun(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Five snapshots, t = 0 to just past 0.04 (a snapshot falls at the first step past its time).
        cls.long = cls.tmp.sub("long")
        support.run_solver(cls.long, CASE.format(iread=0, tsnap=0.01, nsnap=4))

    def test_later_snapshots_of_an_earlier_run_are_named(self):
        cases = [
            ("a fresh run that ends earlier", CASE.format(iread=0, tsnap=0.01, nsnap=2), 4,
             r"snapshot 4 has t = 0\.03\d*, but the run ends at nsnap \* tsnap = 2 \* 0\.01"),
            ("a restart that ends earlier", CASE.format(iread=2, tsnap=0.01, nsnap=3), 5,
             r"snapshot 5 has t = 0\.04\d*, but the run ends at nsnap \* tsnap = 3 \* 0\.01"),
            ("a fresh run of longer snapshot intervals", CASE.format(iread=0, tsnap=0.02, nsnap=2), 4,
             r"snapshot 4 \(t = 0\.03\d*\) is not later than snapshot 3 \(t = 0\.04\d*\)"),
        ]
        for what, text, first, why in cases:
            with self.subTest(what):
                d = os.path.join(self.tmp.path, "over", "run")
                shutil.rmtree(os.path.dirname(d), ignore_errors=True)
                shutil.copytree(self.long, d)
                support.run_solver(d, text)
                run, said = opened(d)
                self.assertEqual((run.nsnap, run.earlier), (5, first))
                self.assertEqual(len(said), 1, said)
                self.assertRegex(said[0], rf"^EarlierRunWarning: {d}/snapshot\.dat: snapshots? {first}( to 5)? comes? "
                                          rf"from an earlier run, not from the run of input\.txt: {why}; ")
                p = support.run_tool("mhd-plot", ["series", d, "-o", os.path.join(d, "series.png")])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertRegex(p.stderr, rf"^mhd-plot: warning: {d}/snapshot\.dat: snapshots? {first}")
        # The run that went through, and one continued to its end, are one run.
        d = os.path.join(self.tmp.path, "continued")
        shutil.copytree(self.long, d)
        support.run_solver(d, CASE.format(iread=3, tsnap=0.01, nsnap=4))
        for directory in (self.long, d):
            with self.subTest(directory=directory):
                run, said = opened(directory)
                self.assertEqual((run.nsnap, run.earlier, said), (5, None, []))


class RunStillWriting(support.RunsCase):
    def test_a_snapshot_being_written_is_told_from_one_a_stopped_run_left(self):
        d = self.tmp.sub("run")
        mesh = mhdtools.Mesh(4, 4, 4)
        for s in (1, 2):
            mhdtools.write_snapshot(d, mesh, mhdtools.initial.uniform(mesh), t=0.1 * s, number=s)
        with open(os.path.join(d, "time.dat"), "ab") as f:
            f.write(mhdtools.reader.pending_record().tobytes())
        stopped = (f"IncompleteSnapshotWarning: {d}/time.dat: snapshot 3 is incomplete: its run stopped while "
                   "writing it (time.dat marks it as being written); reading the 2 complete snapshots before it")
        self.assertEqual(opened(d)[1], [stopped])
        # The lock as a run holds it: an exclusive flock on mhd.lock, its process number inside.
        fd = os.open(os.path.join(d, "mhd.lock"), os.O_RDWR | os.O_CREAT, 0o666)
        self.addCleanup(os.close, fd)
        os.write(fd, f"{os.getpid()}\n".encode())
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run, said = opened(d)
        self.assertEqual(said, [f"IncompleteSnapshotWarning: {d}/time.dat: snapshot 3 is incomplete: the run that "
                                f"holds mhd.lock (process {os.getpid()}) is writing it now; reading the 2 complete "
                                "snapshots before it"])
        self.assertEqual((run.nsnap, run.writing), (2, str(os.getpid())))
        # A run that was killed leaves its lock file, but no lock.
        fcntl.flock(fd, fcntl.LOCK_UN)
        run, said = opened(d)
        self.assertEqual((said, run.writing), ([stopped], None))


if __name__ == "__main__":
    unittest.main()
