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


class EarlyStop(support.RunsCase):
    # Runs meant to go on far longer than the tests wait (t = 10, some thousand steps); each is
    # compared with a run that goes through to just beyond the time at which it stopped.
    LONG = runs.case(nsnap=1000)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()

    def stop_and_restart(self, name, sig, text, after=3, delay=0):
        d = self.tmp.sub(name)
        p = runs.start(d, text)
        if sig is not None:
            runs.wait_for_snapshot_line(p, after, time.monotonic() + 120)
            time.sleep(delay)
            p.send_signal(sig)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 3, err)
        m = runs.stop_line(err)
        self.assertIsNotNone(m, err)
        self.assertFalse(os.path.exists(os.path.join(d, "mhd.lock")))
        self.assertGreaterEqual(runs.complete(d), int(m.group(3) or m.group(2)))
        ref = self.tmp.sub(name + "-ref")
        runs.run(ref, runs.shortened(text, err))
        runs.run(d, runs.restart_text(text, err))
        self.assertEqual(runs.snapshot_bytes(d), runs.snapshot_bytes(ref))
        return m

    def test_each_signal_stops_after_the_current_step(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1):
            with self.subTest(signal=sig.name):
                m = self.stop_and_restart(sig.name, sig, self.LONG)
                self.assertEqual((m.group(1), m.group(3)), (sig.name, None))

    def test_a_final_snapshot_is_replaced_by_the_next_regular_one(self):
        # Snapshots many steps apart; a stop right after a snapshot has its state on disk already
        # and writes no final one, so the signal comes a little later, later still if need be. (A
        # signal that comes while a snapshot is being synced stops the run right after it: with
        # snapshots a few steps apart that is most of the time on a fast machine.)
        text = runs.case(tsnap=0.4, nsnap=25, extra=", stopsnap = 1")
        finals = 0
        for n, delay in enumerate((0.03, 0.06, 0.1, 0.15)):
            m = self.stop_and_restart(f"final{n}", signal.SIGTERM, text, after=2, delay=delay)
            finals += m.group(3) is not None
        self.assertGreater(finals, 0)

    def test_the_wall_clock_limit(self):
        # A limit of one second, as hh:mm:ss.
        long_case = self.LONG.replace("nsnap = 1000", "nsnap = 1000, walltime = '00:00:01'")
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
                m = self.stop_and_restart("wall" + extra[-1:], None, text)
                self.assertEqual(m.group(1), "the wall-clock limit (walltime = 1 s)")


if __name__ == "__main__":
    unittest.main()
