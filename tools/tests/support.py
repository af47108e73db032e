"""Helpers of the tools' tests: the solver's executable, runs in temporary directories, PNG files."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

# A 16^3 box with the solver's own initial state, a few steps to t = 0.04 with a snapshot every 0.02.
SMALL_CASE = """! small case of the tools' tests
&grid  mx = 16, my = 16, mz = 16 /
&mhd   /
&io    iread = 0, tsnap = 0.02, nsnap = 2 /
&timestp /
&init  b0 = 1.0, beta = 0.1 /
&init_model /
"""


def mhd_exe():
    """Path of the solver, from MHD_EXE (set by ctest); skips the test when it is not given."""
    exe = os.environ.get("MHD_EXE")
    if not exe:
        raise unittest.SkipTest("MHD_EXE is not set: run through ctest, or set it to the solver's executable")
    if not os.access(exe, os.X_OK):
        raise AssertionError(f"MHD_EXE={exe} is not an executable")
    return exe


def run_solver(directory, input_text=None, check=True, threads=2):
    """Runs the solver in `directory` on `threads` threads (writing input.txt first when given);
    returns the completed process with its stdout and stderr as text."""
    if input_text is not None:
        with open(os.path.join(directory, "input.txt"), "w") as f:
            f.write(input_text)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    p = subprocess.run([mhd_exe()], cwd=directory, capture_output=True, text=True, env=env, timeout=240)
    if check and p.returncode != 0:
        raise AssertionError(f"solver failed with status {p.returncode}:\n{p.stdout[-2000:]}\n{p.stderr}")
    return p


class TempDir:
    """A temporary directory removed at the end of the test class."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="mhdtools-")
        self.path = self._tmp.name

    def sub(self, name):
        p = os.path.join(self.path, name)
        os.makedirs(p, exist_ok=True)
        return p

    def cleanup(self):
        self._tmp.cleanup()


class RunsCase(unittest.TestCase):
    """A test class with a temporary directory `tmp` for its runs, removed when the class is done
    (also when its own setUpClass fails after this one)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.addClassCleanup(cls.tmp.cleanup)


def png_image(path):
    """(width, height) from the PNG header of `path`, and its pixels (rows x columns x channels,
    floats 0 to 1) as matplotlib reads them."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    width, height = struct.unpack(">II", head[16:24])
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    return width, height, matplotlib.image.imread(path)


class SmallRun(RunsCase):
    """Test cases that share one run of SMALL_CASE: cls.tmp (a TempDir), cls.dir (the run's
    directory) and cls.case (the run opened)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = cls.tmp.sub("small")
        cls.out = run_solver(cls.dir, SMALL_CASE).stdout
        import mhdtools
        cls.case = mhdtools.open_run(cls.dir)


def run_tool(name, args, cwd=None, env=None):
    """Runs the script `name` (mhd-plot, mhd-xdmf) beside the package with this python."""
    return subprocess.run([sys.executable, os.path.join(TOOLS, name)] + list(args), capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=120)
