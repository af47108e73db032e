"""Analysis tools for the runs of the mhd solver: read the snapshot files, write an initial state,
derive and plot quantities, energy spectra, describe a run in XDMF for ParaView.

    import mhdtools
    run = mhdtools.open_run("run/example")
    rho = run.field("rho", run.nsnap)     # last snapshot; shape (mz, my, mx): rho[k-1, j-1, i-1]
    ds = run.to_xarray()                  # labelled, coordinates of each field (python3-xarray)
    yds = run.to_yt(run.nsnap)            # a yt dataset of the centred fields (python3-yt)

Fields are numbered from 1 like the solver's snapshots; arrays are x fastest (the last numpy index
is x). See mesh.py for the positions of the fields on the staggered mesh. Plots: mhdtools.plot,
movies: mhdtools.movie (both loaded on first use, so that `import mhdtools` does not load matplotlib).
"""
import importlib
from .mesh import FIELDS, POSITION, POSITIONS, Mesh, MeshError
from .files import EarlierRunWarning, RecordsLeftOutWarning
from .reader import IncompleteSnapshotWarning, Run, RunFileError, Snapshot, open_run
from .writer import write_initial, write_input, write_snapshot
from . import derived, initial, parameters, spectra, stagger

__all__ = ["FIELDS", "POSITION", "POSITIONS", "Mesh", "MeshError", "Run", "RunFileError", "Snapshot",
           "IncompleteSnapshotWarning", "EarlierRunWarning", "RecordsLeftOutWarning", "open_run", "write_initial",
           "write_input", "write_snapshot",
           "derived", "initial", "parameters", "spectra", "stagger", "plot", "movie", "labelled", "history"]

# Submodules with heavy imports (matplotlib, xarray, pandas), loaded when first named.
_LAZY = ("plot", "movie", "labelled", "history", "slices")


def __getattr__(name):
    if name in _LAZY:
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'mhdtools' has no attribute '{name}'")
