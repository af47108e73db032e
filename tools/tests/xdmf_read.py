"""Reads an XDMF file with one of the XDMF readers of python3-paraview's VTK and stores what it
read: python3 xdmf_read.py vtkXdmf3Reader|vtkXdmfReader FILE.xmf OUT.npz

Run as a child process: the Xdmf3 readers abort the whole process on some faults. OUT.npz holds
"times", "dims", "origin", "spacing" and "<field>_<step>" for every cell array of every time step.
"""
import os
import sys

import numpy as np
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkCommonExecutionModel import vtkStreamingDemandDrivenPipeline

kind, path, out = sys.argv[1:4]
if kind == "vtkXdmf3Reader":
    from vtkmodules.vtkIOXdmf3 import vtkXdmf3Reader as Reader
else:
    from vtkmodules.vtkIOXdmf2 import vtkXdmfReader as Reader
reader = Reader()
reader.SetFileName(os.path.abspath(path))  # a bare file name aborts the Xdmf3 readers
reader.UpdateInformation()
times = reader.GetOutputInformation(0).Get(vtkStreamingDemandDrivenPipeline.TIME_STEPS()) or ()
result = {"times": np.array(times, dtype=np.float64)}
for n, t in enumerate(times):
    reader.UpdateTimeStep(t)
    grid = reader.GetOutputDataObject(0)
    if n == 0:
        result["dims"] = np.array(grid.GetDimensions())
        result["origin"] = np.array(grid.GetOrigin())
        result["spacing"] = np.array(grid.GetSpacing())
    cells = grid.GetCellData()
    for a in range(cells.GetNumberOfArrays()):
        result[f"{cells.GetArrayName(a)}_{n}"] = vtk_to_numpy(cells.GetArray(a)).copy()
np.savez(out, **result)
