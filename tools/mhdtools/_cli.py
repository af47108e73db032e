"""What the command-line tools share: one-line messages on stderr, warnings shown as such."""
import contextlib
import sys
import warnings

from .files import EarlierRunWarning, IncompleteSnapshotWarning, RecordsLeftOutWarning


@contextlib.contextmanager
def command_warnings(prog):
    """Shows the warnings of the reader as "prog: warning: ..." lines on stderr, each time."""
    with warnings.catch_warnings():
        warnings.simplefilter("always", IncompleteSnapshotWarning)
        warnings.simplefilter("always", EarlierRunWarning)
        warnings.simplefilter("always", RecordsLeftOutWarning)
        warnings.showwarning = lambda message, *rest, **kw: print(f"{prog}: warning: {message}",
                                                                  file=sys.stderr, flush=True)
        yield


def report(prog, err):
    """Prints the one-line message of `err` and returns the status 1."""
    msg = err.args[0] if isinstance(err, KeyError) and err.args else err
    print(f"{prog}: {msg}", file=sys.stderr)
    return 1


def run_command(prog, command, errors=(OSError, ValueError)):
    """Runs `command()` with the reader's warnings shown; prints the path it returns (status 0), or
    the one-line message of an error of the kinds `errors` (status 1)."""
    with command_warnings(prog):
        try:
            out = command()
        except errors as err:
            return report(prog, err)
    print(out)
    return 0
