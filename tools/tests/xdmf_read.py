"""Reads an XDMF file with an XDMF reader of python3-paraview and stores what it read:

    python3 xdmf_read.py vtkXdmf3Reader|vtkXdmfReader|OpenDataFile FILE.xmf OUT.npz

vtkXdmf3Reader and vtkXdmfReader are the readers of its VTK; OpenDataFile is ParaView's own way in
(paraview.simple, which picks the reader as the GUI does). Run as a child process: the Xdmf3 readers
abort the whole process on some faults. OUT.npz holds "times", "dims", "origin", "spacing" and
"<field>_<step>" for every cell array of every time step.
"""
import os
import sys

import numpy as np
from vtkmodules.util.numpy_support import vtk_to_numpy

kind, path, out = sys.argv[1:4]
path = os.path.abspath(path)  # a bare file name aborts the Xdmf3 readers
if kind == "OpenDataFile":
    from paraview import servermanager
    from paraview.simple import OpenDataFile
    source = OpenDataFile(path)
    times = list(source.TimestepValues)

    def grid_at(t):
        source.UpdatePipeline(t)
        return servermanager.Fetch(source)
else:
    from vtkmodules.vtkCommonExecutionModel import vtkStreamingDemandDrivenPipeline
    if kind == "vtkXdmf3Reader":
        from vtkmodules.vtkIOXdmf3 import vtkXdmf3Reader as Reader
    else:
        from vtkmodules.vtkIOXdmf2 import vtkXdmfReader as Reader
    reader = Reader()
    reader.SetFileName(path)
    reader.UpdateInformation()
    times = reader.GetOutputInformation(0).Get(vtkStreamingDemandDrivenPipeline.TIME_STEPS()) or ()

    def grid_at(t):
        reader.UpdateTimeStep(t)
        return reader.GetOutputDataObject(0)
result = {"times": np.array(times, dtype=np.float64)}
for n, t in enumerate(times):
    grid = grid_at(t)
    if n == 0:
        result["dims"] = np.array(grid.GetDimensions())
        result["origin"] = np.array(grid.GetOrigin())
        result["spacing"] = np.array(grid.GetSpacing())
    cells = grid.GetCellData()
    for a in range(cells.GetNumberOfArrays()):
        result[f"{cells.GetArrayName(a)}_{n}"] = vtk_to_numpy(cells.GetArray(a)).copy()
np.savez(out, **result)
