"""Runs of the solver that are stopped from outside (signals, kills), and the checks of what they
leave: the snapshots the tools take as complete, compared byte for byte with a run that went through."""
import os
import re
import shutil
import signal
import subprocess
import time
import warnings

from tests import support
import mhdtools

# A 16^3 box to t = 0.08 with a snapshot every 0.01: 9 snapshots in a fraction of a second.
CASE = """&grid  mx = 16, my = 16, mz = 16 /
&mhd   /
&io    iread = {iread}, {iwrite}tsnap = {tsnap}, nsnap = {nsnap}{extra} /
&timestp /
&init  b0 = {b0} /
&init_model /
"""
SNAPSHOT = 8 * 4 * 16 ** 3
RECORD = 12
FILES = ("snapshot.dat", "time.dat", "grid.nml")
STOP_LINE = re.compile(r"^stopped by (SIGTERM|SIGINT|SIGUSR1|the wall-clock limit \(walltime = [\d.]+ s\)) after step "
                       r"\d+ \(t = [-\d.e]+\): (?:the last complete snapshot is (\d+) \(t = [-\d.e]+\); restart with "
                       r"iread = \2|final snapshot (\d+) written; restart with iread = \3, iwrite = \3 \(the next "
                       r"regular snapshot replaces it\))\n$")


def case(iread=0, iwrite=None, nsnap=8, b0=1.0, extra="", tsnap=0.01):
    return CASE.format(iread=iread, iwrite="" if iwrite is None else f"iwrite = {iwrite}, ", nsnap=nsnap,
                       b0=b0, extra=extra, tsnap=tsnap)


def mpi_command():
    """mpirun and the solver over 4 processes, or None when the build has no MPI."""
    exe, mpiexec = os.environ.get("MHD_MPI_EXE"), os.environ.get("MPIEXEC")
    if not exe or not mpiexec:
        return None
    # mpirun ends the processes it forwards SIGTERM to after odls_base_sigkill_timeout seconds
    # (1 by default), and waits as long after a process that ends with a status other than 0: 5 s
    # are time enough to reach the next safe point here.
    return [mpiexec, "-q", "--oversubscribe", "--mca", "odls_base_sigkill_timeout", "5", "-np", "4", exe]


def environment(mpi):
    env = dict(os.environ, OMP_NUM_THREADS="1" if mpi else "2")
    if os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    return env


def start(d, text, mpi=None):
    with open(os.path.join(d, "input.txt"), "w") as f:
        f.write(text)
    cmd = mpi if mpi else [support.mhd_exe()]
    return subprocess.Popen(cmd, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment(mpi))


def run(d, text, mpi=None):
    p = start(d, text, mpi)
    out, err = p.communicate(timeout=600)
    if p.returncode != 0:
        raise AssertionError(f"{d}: the solver ended with status {p.returncode}: {err}")
    return out


def descendants(pid):
    """The processes below `pid` (mpirun's ranks), from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(name))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def kill(p, sig, mpi):
    """SIGKILL ends every process of the run at once, as a lost machine would; any other signal
    goes to the solver (or to mpirun, which forwards it)."""
    if sig == signal.SIGKILL and mpi:
        for pid in descendants(p.pid) + [p.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    else:
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass


def snapshot_bytes(d):
    out = {}
    for name in FILES:
        path = os.path.join(d, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def complete(d):
    """The number of snapshots the tools read in `d`; 0 when there is no grid.nml yet, which the
    solver puts in place before the first field of its first snapshot."""
    if not os.path.exists(os.path.join(d, "grid.nml")):
        if os.path.exists(os.path.join(d, "time.dat")):
            with open(os.path.join(d, "time.dat"), "rb") as f:
                t = f.read()
            assert all(t[r + 8:r + 12] != b"\0\0\0\0" for r in range(0, len(t) - 11, RECORD)), \
                f"{d}: a committed time record without grid.nml"
        return 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mhdtools.IncompleteSnapshotWarning)
        return mhdtools.open_run(d).nsnap


def snapshot(files, s):
    """Fields and time record of snapshot s of a run's files, or None when they do not hold it."""
    snap, times = files.get("snapshot.dat", b""), files.get("time.dat", b"")
    if len(snap) < s * SNAPSHOT or len(times) < s * RECORD:
        return None
    return snap[(s - 1) * SNAPSHOT:s * SNAPSHOT], times[(s - 1) * RECORD:s * RECORD]


def fresh_copy(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    for name in FILES:
        if os.path.exists(os.path.join(src, name)):
            shutil.copy(os.path.join(src, name), dst)


def wait_for_snapshot_line(p, count, deadline):
    """Reads the progress until `count` snapshot lines have passed; the lines read."""
    lines, seen = [], 0
    while seen < count and time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.startswith(" write_snapshot:"):
            seen += 1
    return lines


def stop_line(err):
    """The match of the stop line, the last line of a run's standard error (a warning, such as the
    one about an earlier run's snapshots, may come before it), or None."""
    lines = err.splitlines(keepends=True)
    return STOP_LINE.match(lines[-1]) if lines else None


def shortened(text, err):
    """`text` with the end time a little beyond the time at which the run of the stop line `err`
    stopped, and without walltime: the run that goes through to compare a restart with, cheaply,
    however long the stopped run was meant to be."""
    t = float(re.search(r" after step \d+ \(t = ([^)]+)\)", err).group(1))
    tsnap = float(re.search(r"tsnap = ([\d.e-]+)", text).group(1))
    text = re.sub(r", walltime = \S+", "", text)
    return re.sub(r"nsnap = \d+", f"nsnap = {int(t / tsnap) + 2}", text)


def restart_text(text, err):
    """The input of the restart that the stop line `err` asks for, on `text` shortened as above."""
    m = stop_line(err)
    n = int(m.group(3) or m.group(2))
    w = f"iwrite = {n}, " if m.group(3) else ""
    return shortened(text, err).replace("iread = 0, ", f"iread = {n}, {w}")
