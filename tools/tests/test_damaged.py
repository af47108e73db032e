"""Damaged and foreign run files: each gives the tools' own RunFileError, one line naming the file
and what is wrong (never an exception of numpy, pandas or xarray), and the tools take what the
solver takes: a time.dat cut inside a record is read up to it (the solver restarts from it), a
history with CR LF line ends is refused (the solver will not continue it)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import warnings

from tests import support
import mhdtools
from mhdtools import RunFileError

try:
    import xarray  # noqa: F401
except ImportError:
    xarray = None

CASE = """&grid  mx = {m}, my = 8, mz = 8 /
&mhd   /
&io    iread = {iread}, tsnap = 0.01, nsnap = 3, nhist = 2, tslice = 0.005, zslice = 3, slice_fields = 'rho', 'bz' /
&timestp /
&init  b0 = 1.0, beta = 0.1 /
&init_model /
"""
# The table of damaged files that the solver's tests run (tests/records/damaged.py), and its
# damage helpers.
RECORDS = os.path.join(os.path.dirname(support.TOOLS), "tests", "records")
sys.path.insert(0, RECORDS)
import damaged  # noqa: E402
from damaged import poke  # noqa: E402

SLICE = "slice_z3.dat"
ROW = mhdtools.history.ROW_BYTES


def cut(name, size):
    return lambda d: os.truncate(os.path.join(d, name), size)


def replace(name, old, new):
    def damage(d):
        path = os.path.join(d, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(old, new))
    return damage


@unittest.skipIf(xarray is None, "python3-xarray is not installed")
class DamagedFiles(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = cls.tmp.sub("run")
        support.run_solver(cls.dir, CASE.format(m=8, iread=0))
        # A run of another mesh, whose slice file is foreign to the first.
        cls.other = cls.tmp.sub("other")
        support.run_solver(cls.other, CASE.format(m=10, iread=0))

    def damaged(self, damage):
        d = os.path.join(self.tmp.path, "damaged", "run")
        shutil.rmtree(os.path.dirname(d), ignore_errors=True)
        shutil.copytree(self.dir, d)
        damage(d)
        return d

    def test_every_damaged_file_gives_the_tools_own_error(self):
        def foreign_slices(d):
            shutil.copy(os.path.join(self.other, SLICE), os.path.join(d, SLICE))

        def renamed_slices(d):
            os.rename(os.path.join(d, SLICE), os.path.join(d, "slice_z4.dat"))
        read_slices = lambda run: run.slices("z3")
        read_history = lambda run: run.history()
        slices_of = lambda plane: (lambda run: run.slices(plane))
        cases = [
            ("a huge field count in the slice header", poke(SLICE, 36, struct.pack("<i", 2 ** 31 - 1)), read_slices,
             r"slice_z3\.dat: its header gives 2147483647 fields; a slice file holds 1 to 14"),
            ("a negative slice header size", poke(SLICE, 8, struct.pack("<i", -16)), read_slices,
             r"slice_z3\.dat: its header size -16 does not fit its 2 fields"),
            ("a slice file of another mesh", foreign_slices, read_slices,
             r"slice_z3\.dat: holds slices of a 10 x 8 x 8 mesh, but grid\.nml gives 8 x 8 x 8: the file is of another run"),
            ("a slice file under another plane's name", renamed_slices, slices_of("z4"),
             r"slice_z4\.dat: its header gives the plane z3, not z4"),
            ("a field name of bytes that are no text", poke(SLICE, 48, b"\xff\xfe\x80"), read_slices,
             r"slice_z3\.dat: its header holds the field .*, which the solver does not write"),
            ("a plane outside the mesh", poke(SLICE, 20, struct.pack("<i", 9)), read_slices,
             r"slice_z3\.dat: its header gives plane z = 9 of a 8 x 8 x 8 mesh"),
            ("a slice frame size that does not fit", poke(SLICE, 12, struct.pack("<i", 100)), read_slices,
             r"slice_z3\.dat: its frame size 100 does not fit its planes \(2 fields of 8 x 8: 528 bytes\)"),
            ("a slice file cut inside its header", cut(SLICE, 45), read_slices,
             r"slice_z3\.dat: its header size 64 does not fit its 2 fields \(the file holds 45 bytes\)"),
            ("a garbage history row", poke("history.txt", 2 * ROW + 20, b"garbage!"), read_history,
             r"history\.txt: row 2 cannot be read \(its column it is 'garbage!'\)"),
            ("a history row one byte short", lambda d: (replace("history.txt", b"  mass", b" mass")(d)), read_history,
             r"history\.txt: not a history file of the solver"),
            ("a history row with a byte missing", poke("history.txt", ROW, b"\n"), read_history,
             r"history\.txt: row 1 cannot be read"),
            ("a history with CR LF line ends", replace("history.txt", b"\n", b"\r\n"), read_history,
             r"history\.txt: its lines end in CR LF, not in a line feed as the solver writes them"),
            ("a time that is not a number", poke("time.dat", 12, struct.pack("<f", float("nan"))), lambda run: run,
             r"time\.dat: snapshot 2 has t = nan, dt = 0\.0\d*: a complete snapshot has a finite time and step"),
            ("notes instead of a history", lambda d: open(os.path.join(d, "history.txt"), "w").write("my notes\n"),
             read_history, r"history\.txt: not a history file of the solver"),
        ]
        for what, damage, read, message in cases:
            with self.subTest(what):
                d = self.damaged(damage)
                with self.assertRaisesRegex(RunFileError, message):
                    read(mhdtools.open_run(d))

    def test_the_commands_say_it_in_one_line(self):
        d = self.damaged(poke(SLICE, 36, struct.pack("<i", 2 ** 31 - 1)))
        poke("history.txt", ROW + 20, b"garbage!")(d)
        for args, message in ((["movie", d, "--from-slices", "-f", "bz", "--index", "3", "-o", os.path.join(d, "m.gif")],
                               "slice_z3.dat: its header gives 2147483647 fields"),
                              (["history", d, "-o", os.path.join(d, "h.png")], "history.txt: row 1 cannot be read")):
            with self.subTest(args[0]):
                p = support.run_tool("mhd-plot", args)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn(message, p.stderr)

    def test_what_the_solver_continues_the_tools_read(self):
        # A run stopped while it marked snapshot 3 as being written leaves time.dat cut 6 bytes
        # into its record: snapshots 1 and 2 count, for the tools and for a restart of the solver.
        d = self.damaged(lambda d: (cut("time.dat", 2 * 12 + 6)(d), cut("snapshot.dat", 2 * 8 * 4 * 8 ** 3 + 4096)(d)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run = mhdtools.open_run(d)
        self.assertEqual(run.nsnap, 2)
        self.assertRegex(str(caught[0].message), r"time\.dat: snapshot 3 is incomplete: time\.dat ends 6 bytes into "
                                                 r"its 12-byte record")
        p = support.run_solver(d, CASE.format(m=8, iread=2), check=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(mhdtools.open_run(d).nsnap, 4)
        # A history with CR LF line ends: the solver refuses to continue it, and the tools to read it.
        d = self.damaged(replace("history.txt", b"\n", b"\r\n"))
        p = support.run_solver(d, CASE.format(m=8, iread=2), check=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("history.txt: its first line is not the header", p.stderr)
        with self.assertRaisesRegex(RunFileError, "CR LF"):
            mhdtools.open_run(d).history()
        # A history whose last row a stopped run cut short: the rows before it, for both.
        d = self.damaged(lambda d: os.truncate(os.path.join(d, "history.txt"),
                                               os.path.getsize(os.path.join(d, "history.txt")) - 100))
        rows = len(mhdtools.open_run(self.dir).history())
        self.assertEqual(len(mhdtools.open_run(d).history()), rows - 1)
        # An empty history, which a run makes anew: no rows.
        d = self.damaged(cut("history.txt", 0))
        self.assertEqual(len(mhdtools.open_run(d).history()), 0)




@unittest.skipIf(xarray is None, "python3-xarray is not installed")
class TheSolversTable(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.table = damaged
        cls.dir = cls.tmp.sub("run")
        damaged.make_run(cls.dir, support.mhd_exe())

    def test_the_tools_refuse_what_the_solver_refuses_and_read_what_it_reads(self):
        for case in self.table.cases(self.dir):
            with self.subTest(case.name):
                d = os.path.join(self.tmp.path, "damaged", "run")
                shutil.rmtree(os.path.dirname(d), ignore_errors=True)
                shutil.copytree(self.dir, d)
                case.damage(d)
                # The directory as it stands for the solver: with the input of its restart.
                with open(os.path.join(d, "input.txt"), "w") as f:
                    f.write(case.input)

                def read():
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        run = mhdtools.open_run(d)
                        run.history()
                        for plane in run.slice_planes():
                            run.slices(plane).load()
                if case.solver:
                    with self.assertRaisesRegex(RunFileError, re.escape(case.file)):
                        read()
                else:
                    read()


if __name__ == "__main__":
    unittest.main()
