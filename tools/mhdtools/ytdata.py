"""A snapshot as a yt dataset (Debian python3-yt), for yt's slices, projections and profiles:

    ds = run.to_yt(run.nsnap)                     # or snapshot.to_yt(); yt.load_uniform_grid
    yt.SlicePlot(ds, "z", ("gas", "density")).save("rho.png")
    yt.ProjectionPlot(ds, "x", ("gas", "magnetic_energy_density")).save()
    yt.ProfilePlot(ds.all_data(), ("gas", "density"), ("gas", "velocity_magnitude")).save()

Every field is at the cell centres, on the mx x my x mz cells of the periodic box (-dx/2 to
sx - dx/2 along x, ...), as to_xarray(centred=True) has it: the eight evolved fields under their
own names, ("stream", "rho") ... ("stream", "bz"), each face field moved to the centres by the
solver's sixth-order interpolation with the solver's bits (stagger.xup, yup, zup). For yt's own
derived fields the same data are also named as yt names them:

    density              rho                        code_mass/code_length**3
    velocity_x, _y, _z   the centred velocity of derived.centred_velocity (px / exp(xdn(ln rho)),
                         moved to the centres)      code_length/code_time
    magnetic_field_x ..  bx, by, bz at the centres   code_magnetic
    pressure             (gamma - 1) e, gamma of the run's input.txt (5/3 without one)
    specific_thermal_energy   e / rho

The solver's units are those of the box: lengths in units of the box's own unit, and a field B in
which the Lorentz force is (curl B) x B and B^2/2 the magnetic energy density. The code units here
are length_unit, time_unit and mass_unit (1 cm, 1 s, 1 g by default, or any (value, "unit") that
yt takes), and code_magnetic is sqrt(4 pi mass_unit / (length_unit time_unit^2)) gauss, so that
yt's magnetic_energy_density, B^2 / (8 pi) in gauss, is the solver's B^2/2 and yt's Alfven speed
the solver's |B| / sqrt(rho).

The dataset holds its fields in memory (yt's uniform-grid datasets do): 13 fields of mx my mz
float32 values for all of them, fewer with `fields` (names of the evolved fields; the yt names
follow the fields they need).
"""
import numpy as np

from . import parameters, stagger
from .derived import _pointwise, centred_velocity
from .mesh import FIELDS, POSITION

__all__ = ["to_yt", "UNITS"]

# The units of the evolved fields in yt's code units.
UNITS = {"rho": "code_mass/code_length**3", "px": "code_mass/(code_length**2*code_time)",
         "py": "code_mass/(code_length**2*code_time)", "pz": "code_mass/(code_length**2*code_time)",
         "e": "code_mass/(code_length*code_time**2)",
         "bx": "code_magnetic", "by": "code_magnetic", "bz": "code_magnetic"}
_CENTRE = {"centre": lambda f: np.array(f, dtype=np.float32), "xface": stagger.xup, "yface": stagger.yup,
           "zface": stagger.zup}


def _gamma(run):
    import os
    path = os.path.join(run.directory, "input.txt")
    if os.path.isfile(path):
        return parameters.values_used(path, run.mesh)["mhd"]["gamma"]
    return float(np.float32(5.0 / 3.0))


def _quantity(value, default):
    import yt
    value = default if value is None else value
    if isinstance(value, (int, float, np.floating, np.integer)):
        return yt.YTQuantity(float(value), default[1])
    if isinstance(value, tuple):
        return yt.YTQuantity(float(value[0]), value[1])
    return value


def to_yt(snapshot, fields=None, length_unit=None, time_unit=None, mass_unit=None):
    """The snapshot (a Snapshot) as a yt dataset of its centred fields (see the module's text);
    `fields` a subset of the eight evolved fields to hold (all by default)."""
    import yt
    run, mesh = snapshot.run, snapshot.mesh
    names = list(FIELDS) if fields is None else list(fields)
    unknown = [f for f in names if f not in FIELDS]
    if unknown:
        raise KeyError(f"unknown field '{unknown[0]}' (a snapshot holds {', '.join(FIELDS)})")
    centred = {f: _CENTRE[POSITION[f]](snapshot[f]) for f in names}
    # yt indexes a grid [i, j, k], x first: the transposed view of each (mz, my, mx) field.
    data = {f: (centred[f].T, UNITS[f]) for f in names}
    if "rho" in centred:
        data["density"] = data["rho"]
    for n, b in enumerate(("bx", "by", "bz")):
        if b in centred:
            data[f"magnetic_field_{'xyz'[n]}"] = data[b]
    if all(p in centred for p in ("rho", "px", "py", "pz")):
        for n, u in enumerate(centred_velocity(snapshot)):
            data[f"velocity_{'xyz'[n]}"] = (u.T, "code_length/code_time")
    if "e" in centred:
        gm1 = np.float64(np.float32(_gamma(run))) - 1.0
        data["pressure"] = (_pointwise(lambda e: gm1 * e, centred["e"]).T, UNITS["e"])
        if "rho" in centred:
            data["specific_thermal_energy"] = (_pointwise(np.divide, centred["e"], centred["rho"]).T,
                                               "code_length**2/code_time**2")
    length = _quantity(length_unit, (1.0, "cm"))
    time = _quantity(time_unit, (1.0, "s"))
    mass = _quantity(mass_unit, (1.0, "g"))
    magnetic = np.sqrt(4.0 * np.pi * (mass / (length * time ** 2)).to("g/(cm*s**2)").d)
    lower = np.array([np.float64(v) for v in mesh.lower])
    side = np.array([np.float64(s) for s in (mesh.sx, mesh.sy, mesh.sz)])
    bbox = np.stack([lower, lower + side], axis=1)
    return yt.load_uniform_grid(data, (mesh.mx, mesh.my, mesh.mz), length_unit=(length.d, str(length.units)),
                                time_unit=(time.d, str(time.units)), mass_unit=(mass.d, str(mass.units)),
                                magnetic_unit=(float(magnetic), "gauss"), bbox=bbox, sim_time=float(snapshot.t),
                                periodicity=(True, True, True), geometry="cartesian", unit_system="cgs")
