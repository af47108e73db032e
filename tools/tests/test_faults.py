"""Fault injection: runs killed (SIGKILL) or stopped (SIGTERM) at random instants, on one process and
on four, while they start fresh, restart, or overwrite the snapshots of another run. After every
kill the tools read only complete snapshots (each one all of the run that wrote it: none mixed, none
of those the killed run had finished lost), and a restart from the last complete one ends with the
files of a run that went through, byte for byte. The figures go to stderr."""
import os
import random
import re
import signal
import sys
import time
import unittest

from tests import runs, support

KILLS_ONE = 13   # per scenario on one process (4 scenarios)
KILLS_MPI = 8    # per scenario on four processes (2 scenarios)


class FaultInjection(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        t = cls.tmp.path
        # The run that goes through, the other run whose snapshots get overwritten (same mesh,
        # another field strength, more snapshots), and the one that went through over those.
        cls.ref = os.path.join(t, "ref")
        os.makedirs(cls.ref)
        start = time.monotonic()
        runs.run(cls.ref, runs.case())
        cls.duration = time.monotonic() - start
        cls.old = os.path.join(t, "old")
        os.makedirs(cls.old)
        runs.run(cls.old, runs.case(b0=0.8, nsnap=11))
        cls.over = os.path.join(t, "over")
        runs.fresh_copy(cls.old, cls.over)
        runs.run(cls.over, runs.case())
        cls.files = {name: runs.snapshot_bytes(getattr(cls, name)) for name in ("ref", "old", "over")}
        # A restart over the other run's later snapshots: snapshots 1 to 3 of this run, the rest
        # of the other's.
        ref, old = cls.files["ref"], cls.files["old"]
        k = 3
        cls.files["mixed_base"] = {
            "snapshot.dat": ref["snapshot.dat"][:k * runs.SNAPSHOT] + old["snapshot.dat"][k * runs.SNAPSHOT:],
            "time.dat": ref["time.dat"][:k * runs.RECORD] + old["time.dat"][k * runs.RECORD:],
            "grid.nml": ref["grid.nml"]}
        cls.figures = {"kills": 0, "SIGKILL": 0, "SIGTERM": 0, "inside a write": 0, "stopped at a safe point": 0,
                       "mixed": 0, "lost": 0, "restarts identical": 0, "one process": 0, "four processes": 0}
        cls.rng = random.Random(int(os.environ.get("MHD_FAULT_SEED", "22")))

    @classmethod
    def tearDownClass(cls):
        f = cls.figures
        print(f"fault injection: {f['kills']} kills ({f['SIGKILL']} SIGKILL, {f['SIGTERM']} SIGTERM; "
              f"{f['one process']} on one process, {f['four processes']} on four), {f['inside a write']} SIGKILLs "
              f"inside a snapshot write, {f['stopped at a safe point']} SIGTERMs stopped at a safe point; "
              f"mixed snapshots {f['mixed']}, lost snapshots {f['lost']}; restarts identical to the uninterrupted "
              f"run: {f['restarts identical']} of {f['kills']}", file=sys.stderr)

    # The scenarios: the directory before the run, the input of the killed run, the snapshot it
    # starts writing at, and the files of the run that went through from there.
    def scenario(self, name):
        ref_base = {k: v for k, v in self.files["ref"].items()}
        k = self.rng.randint(2, 5)
        cut = {"snapshot.dat": ref_base["snapshot.dat"][:k * runs.SNAPSHOT],
               "time.dat": ref_base["time.dat"][:k * runs.RECORD], "grid.nml": ref_base["grid.nml"]}
        return {"fresh": ({}, runs.case(), 1, self.files["ref"]),
                "restart": (cut, runs.case(iread=k), k + 1, self.files["ref"]),
                "overwrite": (self.files["old"], runs.case(), 1, self.files["over"]),
                "restart over": (self.files["mixed_base"], runs.case(iread=3), 4, self.files["over"])}[name]

    def one_kill(self, d, name, sig, mpi):
        base, text, first, want = self.scenario(name)
        os.makedirs(d)
        for f, data in base.items():
            with open(os.path.join(d, f), "wb") as out:
                out.write(data)
        p = runs.start(d, text, mpi)
        lines = []
        if self.rng.random() < 0.5:
            # An instant anywhere in the run.
            time.sleep(self.rng.uniform(0, 1.2 * self.duration * (6 if mpi else 1)))
        else:
            # An instant just after a snapshot was announced: inside its write, most likely.
            lines = runs.wait_for_snapshot_line(p, self.rng.randint(1, 6), time.monotonic() + 300)
            time.sleep(self.rng.uniform(0, 0.004))
        runs.kill(p, sig, mpi)
        out, err = p.communicate(timeout=300)
        if p.returncode == 0:
            # The run had gone through before the signal: not a kill.
            self.assertEqual(runs.snapshot_bytes(d), want)
            return False
        out = "".join(lines) + out
        announced = [int(n) for n in re.findall(r"^ write_snapshot: +(\d+) ", out, re.M)]
        self.figures["kills"] += 1
        self.figures["SIGKILL" if sig == signal.SIGKILL else "SIGTERM"] += 1
        self.figures["four processes" if mpi else "one process"] += 1

        # What the tools read: every complete snapshot is all of one run, of this one (the files
        # of the run that went through) or of the one before (the directory as it was).
        files = runs.snapshot_bytes(d)
        n = runs.complete(d)
        stop = runs.stop_line(err) if sig != signal.SIGKILL else None
        final = int(stop.group(3)) if stop and stop.group(3) else None
        ours = 0  # snapshots 1 .. ours are those of the run that goes through
        for s in range(1, n + 1):
            if s == final:
                continue  # the state at the stop, written before its time
            got = runs.snapshot(files, s)
            if got == runs.snapshot(want, s):
                if ours == s - 1:
                    ours = s
            elif got != runs.snapshot(base, s):
                self.figures["mixed"] += 1
                self.fail(f"{d}: snapshot {s} is complete for the tools but is neither this run's nor the old one")
        # Every snapshot announced before the last one was finished before the next was begun.
        for s in announced[:-1]:
            if s > ours:
                self.figures["lost"] += 1
                self.fail(f"{d}: snapshot {s} was finished before the kill but is not among the complete ones")
        restart = (max(ours, first - 1), None)
        if sig == signal.SIGKILL:
            if announced and announced[-1] > ours:
                self.figures["inside a write"] += 1
        else:
            m = stop
            if m:
                self.figures["stopped at a safe point"] += 1
                self.assertFalse(os.path.exists(os.path.join(d, "mhd.lock")))
                if m.group(3):
                    restart = (int(m.group(3)), int(m.group(3)))
                    self.assertGreaterEqual(n, restart[0])
                else:
                    # The snapshot the line names is complete and this run's (an old run's later
                    # snapshots may be those this run would write, so `ours` can reach beyond it).
                    self.assertLessEqual(int(m.group(2)), restart[0], err)
                    restart = (int(m.group(2)), None)
            else:
                # Stopped before the handlers were in place (mpirun also ends its processes once
                # they are past its grace time): nothing of the run counts beyond what is complete.
                self.assertIn(p.returncode, (-signal.SIGTERM, 1, 143), err)

        # The restart from the last complete snapshot goes through to the files of the run that
        # went through.
        s, w = restart
        runs.run(d, runs.case(iread=s, iwrite=w) if s > 0 else runs.case(), mpi)
        self.assertEqual(runs.snapshot_bytes(d), want, f"{d}: restart from snapshot {s}")
        self.figures["restarts identical"] += 1
        return True

    def kills(self, label, scenarios, count, mpi):
        for name in scenarios:
            done = 0
            for i in range(3 * count):
                if done == count:
                    break
                sig = signal.SIGKILL if done % 3 != 2 else signal.SIGTERM
                with self.subTest(scenario=name, kill=i, signal=sig.name):
                    done += self.one_kill(os.path.join(self.tmp.path, f"{label}-{name.replace(' ', '-')}-{i}"), name,
                                          sig, mpi)
            self.assertEqual(done, count, f"{name}: the runs went through before the kills")

    def test_one_process(self):
        self.kills("one", ("fresh", "restart", "overwrite", "restart over"), KILLS_ONE, None)

    def test_four_processes(self):
        mpi = runs.mpi_command()
        if mpi is None:
            self.skipTest("no MPI build (MHD_MPI_EXE, MPIEXEC)")
        self.kills("mpi", ("overwrite", "restart over"), KILLS_MPI, mpi)


class MpiSignals(unittest.TestCase):
    """mpirun forwards SIGUSR1 and SIGTERM to every process; all stop after the same step (the final
    snapshot is written by all of them together), and a restart goes on as if nothing happened."""

    def test_forwarded_signals_stop_every_process_at_the_same_step(self):
        mpi = runs.mpi_command()
        if mpi is None:
            self.skipTest("no MPI build (MHD_MPI_EXE, MPIEXEC)")
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        # A run meant to go on for some thousand steps, compared with one that goes through to
        # just beyond the time at which it stopped.
        text = runs.case(tsnap=0.04, nsnap=250, extra=", stopsnap = 1")
        for sig, status in ((signal.SIGUSR1, 3), (signal.SIGTERM, 1)):
            with self.subTest(signal=sig.name):
                d = tmp.sub(sig.name)
                p = runs.start(d, text, mpi)
                runs.wait_for_snapshot_line(p, 2, time.monotonic() + 300)
                time.sleep(0.05)
                p.send_signal(sig)
                out, err = p.communicate(timeout=300)
                # mpirun ends with its own status 1 after a SIGTERM, whatever the processes return.
                self.assertEqual(p.returncode, status, err)
                m = runs.stop_line(err)
                if m is None and sig == signal.SIGTERM:
                    # mpirun may end the processes itself before they reach their safe point (it
                    # does not always forward SIGTERM): no stop line then, but the files hold
                    # only complete snapshots, those of a run that went through.
                    self.assertEqual(err, "")
                    n = runs.complete(d)
                    self.assertGreaterEqual(n, 2)
                    ref = tmp.sub(sig.name + "-ref")
                    runs.run(ref, text.replace("nsnap = 250", f"nsnap = {n - 1}"))
                    got, want = runs.snapshot_bytes(d), runs.snapshot_bytes(ref)
                    self.assertEqual(runs.snapshot(got, n), runs.snapshot(want, n))
                    self.assertEqual(got["snapshot.dat"][:n * runs.SNAPSHOT], want["snapshot.dat"])
                    continue
                self.assertIsNotNone(m, err)
                self.assertEqual(m.group(1), sig.name)
                ref = tmp.sub(sig.name + "-ref")
                runs.run(ref, runs.shortened(text, err))
                runs.run(d, runs.restart_text(text, err), mpi)
                self.assertEqual(runs.snapshot_bytes(d), runs.snapshot_bytes(ref))


if __name__ == "__main__":
    unittest.main()
