"""The files of a run directory and the error the tools give for one that is missing, damaged or
does not fit the others. Every reading module takes them from here; this module imports nothing
of the package.
"""
import errno
import os
import stat

__all__ = ["RunFileError", "IncompleteSnapshotWarning", "EarlierRunWarning", "RUN_FILES", "SNAPSHOT", "TIMES", "GRID", "INPUT",
           "HISTORY", "LOCK", "need_regular", "refuse_run_file", "run_in_progress",
           "kept_records", "RecordsLeftOutWarning"]

SNAPSHOT, TIMES, GRID, INPUT = "snapshot.dat", "time.dat", "grid.nml", "input.txt"
HISTORY = "history.txt"
# Held locked (flock) by the run that writes in the directory, removed when it ends.
LOCK = "mhd.lock"
# The files a run keeps in its directory.
RUN_FILES = (SNAPSHOT, TIMES, GRID, INPUT)


class RunFileError(ValueError):
    """A file of a run that is missing, damaged, or does not fit the others."""


class EarlierRunWarning(UserWarning):
    """Snapshots at the end of "snapshot.dat" that the run of "input.txt" did not write: a fresh
    run, or a restart that ends earlier, over a longer run of the same mesh leaves the old run's
    later snapshots behind its own. They are read as they are; Run.earlier names the first."""


class IncompleteSnapshotWarning(UserWarning):
    """A snapshot that its run did not complete (the run was stopped while writing it: time.dat marks
    it, or "snapshot.dat" ends inside it): the complete snapshots before it are read."""


def need_regular(path, what="a run directory holds snapshot.dat, time.dat and grid.nml"):
    """RunFileError unless `path` is a regular file (or a link to one); `what` says what was looked for."""
    try:
        st = os.stat(path)
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise RunFileError(f"{path}: a loop of symbolic links ({err.strerror})") from None
        if os.path.lexists(path) and err.errno == errno.ENOENT:
            raise RunFileError(f"{path}: a symbolic link to {os.readlink(path)}, which does not exist") from None
        if err.errno == errno.ENOENT:
            raise RunFileError(f"{path}: no such file ({what})") from None
        raise RunFileError(f"{path}: {err.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
        raise RunFileError(f"{path}: is {kind}; {what}")


def refuse_run_file(path, run):
    """RunFileError when `path` is one of the files of `run` (a Run or its directory; by any path,
    link or hard link): a tool writes its output beside them, never over them."""
    directory = getattr(run, "directory", run)
    for name in RUN_FILES:
        own = os.path.join(directory, name)
        same = os.path.realpath(own) == os.path.realpath(path)
        if not same and os.path.exists(own) and os.path.exists(path):
            same = os.path.samefile(own, path)
        if same:
            raise RunFileError(f"{path}: is the run's {name}; choose another name for the output")


def run_in_progress(directory):
    """The process number of the run that holds the lock of `directory` now (a run that goes on
    writing there), "" when its number is not known, or None when no run holds it. Read from the
    kernel's table of locks (/proc/locks), without touching the lock: a tool never stands in the
    way of a run starting. Where that table cannot be read, a lock file whose process is alive on
    this machine counts."""
    path = os.path.join(directory, LOCK)
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            pid = f.read(32).split(b"\n")[0].strip().decode("ascii", errors="replace")
    except OSError:
        return None
    pid = pid if pid.isdigit() else ""
    ident = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            table = f.read()
    except OSError:
        if not pid:
            return None
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            return None
        except OSError:
            pass
        return pid
    for line in table.splitlines():
        fields = line.split()
        if "FLOCK" in fields and ident in fields and "->" not in fields:
            return pid
    return None


def kept_records(path, times, restart, noun):
    """How many of the records of a record file (history rows, slice frames) count, by the rule a
    restart of the solver at time `restart` applies: a record whose time is not a number, or not
    later than the one before it (a record of a run stopped while writing it), ends them; one
    followed by a record before `restart` is damage (RunFileError naming both). The records left
    out after it, which a restart replaces, are named by a RecordsLeftOutWarning when there are any
    beyond the one that ends them."""
    import warnings
    import numpy as np
    t = np.asarray(times, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        bad = np.flatnonzero(np.isnan(t[1:]) | ~(t[1:] > t[:-1])) + 1
    if np.isnan(t[:1]).any():
        bad = np.concatenate(([0], bad))
    if not bad.size:
        return len(t)
    k = int(bad[0])
    later = np.flatnonzero(t[k + 1:] < restart)
    if later.size:
        j = k + 1 + int(later[0])
        raise RunFileError(f"{path}: {noun} {k + 1} has t = {np.float32(t[k])!s} but {noun} {j + 1} after it has "
                           f"t = {np.float32(t[j])!s}: the file is damaged")
    if k + 1 < len(t):
        warnings.warn(RecordsLeftOutWarning(
            f"{path}: {noun} {k + 1} has t = {np.float32(t[k])!s}, not later than the {noun} before it: reading the "
            f"{k} {noun}s before it and leaving out the {len(t) - k} from it on (a restart replaces them)"),
            stacklevel=4)
    return k


class RecordsLeftOutWarning(UserWarning):
    """Records of a history or slice file after one that a stopped run left (its time not a number,
    or not later than the one before): the records before it are read."""
