"""A run stopped early at a safe point: by SIGTERM, SIGINT, SIGUSR1 or its wall-clock limit, with
one line and status 3, the lock removed, and a restart as the line says that ends with the files of
a run that went through, byte for byte."""
import os
import re
import signal
import time
import unittest

from tests import runs, support
import mhdtools
import mhdtools.parameters


class EarlyStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.ref = cls.tmp.sub("ref")
        runs.run(cls.ref, runs.case())
        cls.ref_files = runs.snapshot_bytes(cls.ref)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def stop_and_restart(self, d, sig, extra="", after=3, ref_files=None, text=None, wait=None, delay=0):
        p = runs.start(d, text or runs.case(extra=extra))
        if wait is None:
            runs.wait_for_snapshot_line(p, after, time.monotonic() + 120)
            time.sleep(delay)
            p.send_signal(sig)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 3, err)
        m = runs.STOP_LINE.match(err)
        self.assertIsNotNone(m, err)
        self.assertFalse(os.path.exists(os.path.join(d, "mhd.lock")))
        final = m.group(3) is not None
        n = int(m.group(3) or m.group(2))
        self.assertGreaterEqual(runs.complete(d), n)
        restart = re.sub(r", walltime = \S+", "", text or runs.case(extra=extra))
        restart = restart.replace("iread = 0, ", f"iread = {n}, " + (f"iwrite = {n}, " if final else ""))
        runs.run(d, restart)
        self.assertEqual(runs.snapshot_bytes(d), ref_files or self.ref_files)
        return m

    def test_each_signal_stops_after_the_current_step(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGUSR1, "SIGUSR1")):
            with self.subTest(signal=name):
                m = self.stop_and_restart(self.tmp.sub(name), sig)
                self.assertEqual((m.group(1), m.group(3)), (name, None))

    def test_a_final_snapshot_is_replaced_by_the_next_regular_one(self):
        # Snapshots some steps apart; a stop right after a snapshot has its state on disk already
        # and writes no final one, so the signal comes a little later, later still if need be.
        text = runs.case(tsnap=0.04, nsnap=3, extra=", stopsnap = 1")
        ref = self.tmp.sub("final-ref")
        runs.run(ref, text)
        finals = 0
        for n, delay in enumerate((0.03, 0.06, 0.1)):
            m = self.stop_and_restart(self.tmp.sub(f"final{n}"), signal.SIGTERM, after=2, text=text, delay=delay,
                                      ref_files=runs.snapshot_bytes(ref))
            finals += m.group(3) is not None
        self.assertGreater(finals, 0)

    def test_the_wall_clock_limit(self):
        # A run of about 200 steps (some seconds) with a limit of one second, given as hh:mm:ss.
        long_case = runs.case(nsnap=100).replace("nsnap = 100", "nsnap = 100, walltime = '00:00:01'")
        ref = self.tmp.sub("long-ref")
        runs.run(ref, long_case.replace(", walltime = '00:00:01'", ""))
        # The tools read the limit as the solver does.
        path = os.path.join(self.tmp.sub("read"), "input.txt")
        for written, seconds in (("'00:00:01'", 1.0), ("'1-02:03:04'", 93784.0), ("90", 90.0)):
            with open(path, "w") as f:
                f.write(long_case.replace("'00:00:01'", written + ", stopsnap = 1"))
            io = mhdtools.parameters.values_used(path)["io"]
            self.assertEqual((io["walltime"], io["stopsnap"]), (seconds, 1))
        for extra in ("", ", stopsnap = 1"):
            with self.subTest(extra=extra):
                text = long_case.replace("walltime", extra.lstrip(", ") + ", walltime" if extra else "walltime")
                m = self.stop_and_restart(self.tmp.sub("wall" + extra[-1:]), None, text=text, wait=False,
                                          ref_files=runs.snapshot_bytes(ref))
                self.assertEqual(m.group(1), "the wall-clock limit (walltime = 1 s)")


if __name__ == "__main__":
    unittest.main()
