"""The six groups of "input.txt" with the solver's variables and defaults, and reading them.

    groups = read_input("run/example/input.txt")    # {"grid": {...}, "mhd": {"gamma": 1.6666666, ...}, ...}

Each group maps a lower-case variable name to (kind, default), kind "integer", "real", "word" (one
of the words CHOICES lists for it) or "duration" (seconds, read also as hh:mm:ss or d-hh:mm:ss); `amp` and `kv` are arrays of three. `mx`, `my`, `mz` have no
default in the solver (0 until read).
"""
import os

import numpy as np

from . import namelist
from .mesh import GRID_VARIABLES

__all__ = ["GROUPS", "CHOICES", "read_input", "check_group", "default_nprint", "values_used"]

GROUPS = {
    "grid": GRID_VARIABLES,
    "mhd": {"nu0": ("real", 0.007), "nu1": ("real", 0.05), "nu2": ("real", 1.2), "nu3": ("real", 0.0),
            "nur": ("real", 0.1), "nue": ("real", 1.0), "nub": ("real", 1.0), "nus": ("real", 1.0),
            "gamma": ("real", 5.0 / 3.0), "arithmetic": ("word", "exact")},
    "io": {"iread": ("integer", -1), "iwrite": ("integer", -1), "tsnap": ("real", 0.1),
           "nsnap": ("integer", 10), "walltime": ("duration", 0.0), "stopsnap": ("integer", 0),
           "nhist": ("integer", 0), "thist": ("real", 0.0),
           "tslice": ("real", 0.0), "xslice": ("integer", [0] * 4), "yslice": ("integer", [0] * 4),
           "zslice": ("integer", [0] * 4), "slice_fields": ("word", [""] * 12)},
    "timestp": {"cdt": ("real", 0.4), "dt": ("real", 0.01), "nprint": ("integer", 0)},
    "init": {"b0": ("real", 1.0), "beta": ("real", 0.1)},
    "init_model": {"amp": ("real", [1.0, 0.13, 0.0169]), "kv": ("real", [1.0, 4.0, 16.0])},
}

CHOICES = {"arithmetic": ("exact", "float32")}


def _check_words(group, values, file):
    for name, v in values.items():
        if name in CHOICES and v not in CHOICES[name]:
            raise namelist.NamelistError(f"{file}: group &{group}: bad value '{v}' for '{name}' (one of "
                                         + ", ".join(f"'{c}'" for c in CHOICES[name]) + ")")
    return values


def read_input(path):
    """Every group of the parameter file `path` as {group: {name: value}}; NamelistError names the
    file, line, group and variable of what cannot be read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return {g: _check_words(g, namelist.read_group(text, g, v, os.fspath(path)), os.fspath(path))
            for g, v in GROUPS.items()}


def default_nprint(mx, my, mz):
    """The solver's default of nprint for an mx x my x mz mesh: the smallest integer not below
    1 / (mx 8e-6 my mz), 8e-6 taken as a float32 and the rest in double, and at least 1."""
    x = 1.0 / (np.float64(mx) * np.float64(np.float32(8e-6)) * np.float64(my) * np.float64(mz))
    n = np.ceil(x)
    return int(n) if n >= 1 and np.isfinite(n) and n < 2**31 - 1 else (1 if not n >= 1 else 2**31 - 1)


def values_used(path, mesh=None):
    """The values a run took from its parameter file `path`, as {group: {name: value}}: the
    defaults applied as the solver applies them (`iwrite` = `iread` + 1 where it is -1, `nprint`
    computed from the mesh where the file does not set it) and every real as the float32 the solver
    holds (gamma = 1.6666666, not 5/3), as a Python float. `mesh` (that of grid.nml) stands for the
    mesh when group grid lacks it."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    out = {}
    for g, variables in GROUPS.items():
        if g == "timestp":
            variables = dict(variables, nprint=("integer", -2**31))   # tells an unset nprint apart
        out[g] = _check_words(g, namelist.read_group(text, g, variables, os.fspath(path)), os.fspath(path))
    io = out["io"]
    if io["iwrite"] == -1 and io["iread"] != 2**31 - 1:
        io["iwrite"] = io["iread"] + 1
    m = [out["grid"][n] or (getattr(mesh, n) if mesh is not None else 0) for n in ("mx", "my", "mz")]
    if out["timestp"]["nprint"] == -2**31:
        out["timestp"]["nprint"] = default_nprint(*m)
    for values in out.values():
        for k, v in values.items():
            if isinstance(v, list):
                values[k] = [x if isinstance(x, str) else float(x) if isinstance(x, np.floating) else int(x) for x in v]
            else:
                values[k] = v if isinstance(v, str) else float(v) if isinstance(v, np.floating) else int(v)
    return out


def _scalar(group, name, kind, v):
    where = f"group &{group}: {name}"
    if kind == "word" and str(name).split("(")[0].lower() not in CHOICES:   # a free name
        import re
        if not isinstance(v, str) or (v and not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", v)):
            raise ValueError(f"{where} = {v!r}: the solver reads a name here (letters, digits, _)")
        return v.lower()
    if isinstance(v, (bool, np.bool_)):
        raise TypeError(f"{where} = {v!r}: no parameter of the solver is a logical")
    if kind == "integer":
        if isinstance(v, (float, np.floating)) and float(v).is_integer():
            v = int(v)
        if not isinstance(v, (int, np.integer)):
            raise TypeError(f"{where} = {v!r}: the solver reads an integer here")
        if not -2**31 <= int(v) < 2**31:
            raise ValueError(f"{where} = {v}: outside the 32-bit integers the solver reads")
        return int(v)
    if kind == "word":
        choices = CHOICES[str(name).lower()]
        if not isinstance(v, str) or v.lower() not in choices:
            raise ValueError(f"{where} = {v!r}: the solver reads one of " + ", ".join(f"'{c}'" for c in choices)
                             + " here")
        return v.lower()
    if kind == "duration" and isinstance(v, str):
        seconds = namelist.parse_duration(v)
        if seconds is None:
            raise ValueError(f"{where} = {v!r}: the solver reads seconds, hh:mm:ss or d-hh:mm:ss here")
        v = seconds
    if not isinstance(v, (int, float, np.integer, np.floating)):
        raise TypeError(f"{where} = {v!r}: the solver reads a real here")
    if kind == "duration" and not v >= 0:
        raise ValueError(f"{where} = {v}: a duration is at least 0")
    with np.errstate(over="ignore"):
        r = np.float32(v)
    if not np.isfinite(r):
        raise ValueError(f"{where} = {v}: the solver reads only finite reals"
                         + (" (beyond the largest float32)" if np.isfinite(float(v)) else ""))
    return r


def check_group(group, values):
    """`values` (a dict name -> value) checked against the variables of `group`: each name known,
    each value of its kind and representable as the solver reads it (finite reals within float32,
    32-bit integers, at most three values for an array). Returns the values in that form;
    ValueError or TypeError names the group and the variable."""
    if group not in GROUPS:
        raise ValueError(f"unknown group &{group} (the groups are {', '.join(GROUPS)})")
    variables = GROUPS[group]
    out = {}
    for name, v in values.items():
        key = str(name).lower()
        if key not in variables:
            raise ValueError(f"group &{group}: unknown variable '{name}' (known: {', '.join(variables)})")
        kind, default = variables[key]
        if isinstance(default, list):
            items = list(v) if isinstance(v, (list, tuple, np.ndarray)) else [v]
            if not 1 <= len(items) <= len(default):
                raise ValueError(f"group &{group}: {name} takes 1 to {len(default)} values, not {len(items)}")
            out[key] = [_scalar(group, f"{name}({n + 1})", kind, x) for n, x in enumerate(items)]
        else:
            if isinstance(v, (list, tuple, np.ndarray)):
                raise TypeError(f"group &{group}: {name} takes one value, not {len(v)}")
            out[key] = _scalar(group, name, kind, v)
    return out
