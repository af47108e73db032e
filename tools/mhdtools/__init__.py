"""Analysis tools for the runs of the mhd solver: read the snapshot files, write an initial state,
derive and plot quantities, describe a run in XDMF for ParaView.

    import mhdtools
    run = mhdtools.open_run("run/example")
    rho = run.field("rho", run.nsnap)     # last snapshot; shape (mz, my, mx): rho[k-1, j-1, i-1]

Fields are numbered from 1 like the solver's snapshots; arrays are x fastest (the last numpy index
is x). See mesh.py for the positions of the fields on the staggered mesh.
"""
from .mesh import FIELDS, POSITION, POSITIONS, Mesh, MeshError
from .reader import Run, RunFileError, Snapshot, open_run
from .writer import write_initial, write_input, write_snapshot
from . import derived, initial, stagger

__all__ = ["FIELDS", "POSITION", "POSITIONS", "Mesh", "MeshError", "Run", "RunFileError", "Snapshot",
           "open_run", "write_initial", "write_input", "write_snapshot", "derived", "initial", "stagger"]
