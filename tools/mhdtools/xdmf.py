"""An XDMF description of a run, so that ParaView or VisIt open "snapshot.dat" directly.

    python3 -m mhdtools.xdmf RUN_DIRECTORY      # writes RUN_DIRECTORY/snapshot.xmf

The file describes every snapshot on disk as one time step of a temporal collection, and every field
as a raw little-endian float32 array of dimensions "mz my mx" at its byte offset in "snapshot.dat"
(named relative to the .xmf, so the directory can be moved). The mesh is a box of mx x my x mz cells
from (xmin, ymin, zmin) = -(dx, dy, dz)/2 with the spacings of the run; each field value is attached
to the cell of its index (Center="Cell"), whose centre is the point of a centre field; a face field
such as bx is drawn in the cell above its face, half a cell from where it lives. Run it again when
the run has written more snapshots; a snapshot the run was still writing (or was stopped while
writing) is left out, with a warning. The name of a file of the run itself is refused. In ParaView
open the .xmf with the "XDMF Reader" or "Xdmf3ReaderS"; the Xdmf3 readers need a path with a
directory part ("./snapshot.xmf", not "snapshot.xmf"). Only scalars are described (the Xdmf3 readers do not take joined vectors); a
vector is one Calculator filter away: bx*iHat + by*jHat + bz*kHat.
"""
import argparse
import os
import sys
from xml.sax.saxutils import quoteattr

from ._cli import run_command
from .mesh import FIELDS
from .files import refuse_run_file
from .reader import open_run

__all__ = ["write_xdmf", "xdmf_text"]


def _num(v):
    """A float32 value as the decimal of its exact double: it reads back as that value exactly."""
    return repr(float(v))


def xdmf_text(run, data_name="snapshot.dat"):
    m = run.mesh
    x0, y0, z0 = m.lower
    dims = f"{m.mz} {m.my} {m.mx}"

    def item(field, number):
        return (f'<DataItem Format="Binary" NumberType="Float" Precision="4" Endian="Little"'
                f' Dimensions="{dims}" Seek="{run.offset(field, number)}">{_escape(data_name)}</DataItem>')
    # Mesh and geometry stand in every grid: a reference between grids is not read alike by all
    # XDMF readers, and they are two lines.
    mesh = [f'    <Topology TopologyType="3DCoRectMesh" Dimensions="{m.mz + 1} {m.my + 1} {m.mx + 1}"/>',
            '    <Geometry GeometryType="ORIGIN_DXDYDZ">',
            f'      <DataItem Format="XML" NumberType="Float" Precision="8" Dimensions="3">{_num(z0)} {_num(y0)} {_num(x0)}</DataItem>',
            f'      <DataItem Format="XML" NumberType="Float" Precision="8" Dimensions="3">{_num(m.dz)} {_num(m.dy)} {_num(m.dx)}</DataItem>',
            "    </Geometry>"]
    out = ['<?xml version="1.0" ?>',
           '<Xdmf Version="3.0">',
           "<Domain>",
           '<Grid Name="run" GridType="Collection" CollectionType="Temporal">']
    for snap in run:
        out.append(f'  <Grid Name="snapshot {snap.number}" GridType="Uniform">')
        out.append(f'    <Time Value="{_num(snap.t)}"/>')
        out += mesh
        for f in FIELDS:
            out.append(f'    <Attribute Name="{f}" AttributeType="Scalar" Center="Cell">')
            out.append(f'      {item(f, snap.number)}')
            out.append("    </Attribute>")
        out.append("  </Grid>")
    out += ["</Grid>", "</Domain>", "</Xdmf>", ""]
    return "\n".join(out)


def _escape(text):
    return quoteattr(text)[1:-1]


def write_xdmf(directory=".", name="snapshot.xmf"):
    """Writes `name` beside "snapshot.dat" in the run `directory`, describing the snapshots now on
    disk; returns its path."""
    run = open_run(directory)
    path = os.path.join(run.directory, name)
    refuse_run_file(path, run)
    refuse_run_file(path + ".new", run)
    # Replaced in one step, so that a viewer reloading it never sees half a file.
    with open(path + ".new", "w") as f:
        f.write(xdmf_text(run))
    os.replace(path + ".new", path)
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mhd-xdmf", description="Write an XDMF file beside snapshot.dat "
                                 "so that ParaView or VisIt open the run directly.")
    ap.add_argument("run", nargs="?", default=".", help="run directory (default: .)")
    ap.add_argument("-o", "--name", default="snapshot.xmf", help="file name in the run directory")
    args = ap.parse_args(argv)
    return run_command("mhd-xdmf", lambda: write_xdmf(args.run, args.name))


if __name__ == "__main__":
    sys.exit(main())
