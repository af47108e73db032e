"""The files of a run directory and the error the tools give for one that is missing, damaged or
does not fit the others. Every reading module takes them from here; this module imports nothing
of the package.
"""
import errno
import os
import stat

__all__ = ["RunFileError", "IncompleteSnapshotWarning", "RUN_FILES", "SNAPSHOT", "TIMES", "GRID", "INPUT",
           "HISTORY", "LOCK", "need_regular", "refuse_run_file"]

SNAPSHOT, TIMES, GRID, INPUT = "snapshot.dat", "time.dat", "grid.nml", "input.txt"
HISTORY = "history.txt"
# Held locked (flock) by the run that writes in the directory, removed when it ends.
LOCK = "mhd.lock"
# The files a run keeps in its directory.
RUN_FILES = (SNAPSHOT, TIMES, GRID, INPUT)


class RunFileError(ValueError):
    """A file of a run that is missing, damaged, or does not fit the others."""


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
