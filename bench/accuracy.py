#!/usr/bin/python3
"""How accurate the solver is, and what its diffusivities cost in accuracy: the tables of
docs/accuracy.md, measured by running the real solver.

    bench/accuracy.py [--exe build/mhd] [--work DIR] [--threads 1] [--alfven 16,32,64,128,256]
                      [--ot 128,256,512] [--reference 1024] [--part alfven|ot|all]

Part alfven: a circularly polarised Alfven wave (amplitude 0.1 of a unit field, density 1, pressure
0.1, gamma 5/3), oblique in the x-y plane (wave vector 2 pi (1, 1) in a unit box, so a wavelength of
1/sqrt(2) along the diagonal), an exact solution of the equations without diffusion. After one
period (the first snapshot at or after t = 1/sqrt(2)) the momentum and field are compared with the
exact wave at the snapshot's own time: the error is the root mean square over the mesh of the
difference of (px, py, pz, bx, by, bz), each at its own place on the staggered mesh, divided by
that of the wave's perturbation (0.1 sqrt(2)). Each mesh N x N x 1 runs with the default
diffusivities and with the least diffusion that stays stable (nu0 = 1e-6, nu1 = nu2 = 0), on one
thread, and the CPU seconds of each run (user + system of the solver's process) give the cost of
an error of 1e-4.

Part ot: the Orszag-Tang vortex (mhdtools.initial.orszag_tang) to t = 0.5 at several N with four
settings of the diffusivities; its kinetic and magnetic energies (box means) against a reference
run of the same solver on the finest mesh (--reference, least diffusion but the shock viscosity
nu2 kept), and the mesh-scale extrema of the density per row (see mesh_scale_extrema).

Every run lives in a directory of its own under --work (default bench-accuracy in the working
directory) and is kept: a second call with the same input reuses the finished runs, so that the
tables can be printed again, or extended, without running anything twice. The tables are printed
in Markdown on standard output as each part ends.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import mhdtools  # noqa: E402
from mhdtools import Mesh, derived, initial  # noqa: E402

# The diffusivities compared. "least" is the least diffusion that stays stable for the smooth wave;
# for the shocks of the vortex it keeps the shock viscosity nu2 at its default.
DEFAULTS = {}
LEAST = {"nu0": 1e-6, "nu1": 0.0, "nu2": 0.0}
ALFVEN_SETTINGS = [("defaults", DEFAULTS, None), ("least", LEAST, None),
                   ("least, cdt = 0.2", LEAST, {"cdt": 0.2})]
OT_SETTINGS = [("defaults", {}),
               ("nu1 = 0.01", {"nu1": 0.01}),
               ("nu1 = 0.005", {"nu1": 0.005}),
               ("nu1 = 0, nu0 = 1e-6", {"nu0": 1e-6, "nu1": 0.0})]
OT_KEYS = dict(zip(("defaults", "nu1-0.01", "nu1-0.005", "least"), (label for label, _ in OT_SETTINGS)))
OT_REFERENCE = "nu1 = 0, nu0 = 1e-6"

# The wave: unit density, pressure 0.1 (gamma 5/3), unit field along the wave vector.
AMPLITUDE = 0.1
RHO0, PRESSURE, B_PARALLEL, GAMMA = 1.0, 0.1, 1.0, 5.0 / 3.0
WAVE_ANGLE = math.pi / 4.0                       # wave vector 2 pi (1, 1) in the unit box
WAVELENGTH = 1.0 / math.sqrt(2.0)
ALFVEN_SPEED = B_PARALLEL / math.sqrt(RHO0)
PERIOD = WAVELENGTH / ALFVEN_SPEED
TARGET_ERROR = 1e-4


def alfven_wave(mesh, t=0.0, amplitude=AMPLITUDE):
    """The circularly polarised Alfven wave at time t on `mesh` (a unit box, N x N x 1), each field
    evaluated at its own place: along the wave direction e1 = (1, 1)/sqrt(2) a uniform field 1, across
    it dB = A (sin f) e2 + A (cos f) z with e2 = (-1, 1)/sqrt(2), f = k (x1 - vA t), and the velocity
    -dB/sqrt(rho) of a wave that travels along +e1. |B| and the pressure are uniform, so the wave is
    an exact solution at any amplitude. With the wave along the diagonal of square cells the sampled
    field's discrete divergence is zero to rounding."""
    c, s = math.cos(WAVE_ANGLE), math.sin(WAVE_ANGLE)
    k = 2.0 * math.pi / WAVELENGTH

    def phase(position):
        x, y, _ = mesh.grid(position)
        return k * (x * c + y * s - ALFVEN_SPEED * t)

    def transverse(position):               # (dB2, dB3) at a position
        f = phase(position)
        return amplitude * np.sin(f), amplitude * np.cos(f)

    v = -1.0 / math.sqrt(RHO0)
    values = {"rho": RHO0, "e": PRESSURE / (GAMMA - 1.0)}
    b2, _ = transverse("xface")
    values["bx"], values["px"] = B_PARALLEL * c - b2 * s, -RHO0 * v * b2 * s
    b2, _ = transverse("yface")
    values["by"], values["py"] = B_PARALLEL * s + b2 * c, RHO0 * v * b2 * c
    _, b3 = transverse("zface")
    values["bz"], values["pz"] = b3, RHO0 * v * b3
    return {f: np.ascontiguousarray(np.broadcast_to(np.asarray(values[f], dtype=np.float64), mesh.shape),
                                    dtype=np.float32) for f in mhdtools.FIELDS}


def wave_error(state, mesh, t, amplitude=AMPLITUDE):
    """Root-mean-square difference of momentum and field from the exact wave at time t, relative to
    the wave's own root-mean-square perturbation (amplitude sqrt(2))."""
    exact = alfven_wave(mesh, t, amplitude)
    sq = sum(np.mean((np.asarray(state[f], dtype=np.float64) - exact[f].astype(np.float64)) ** 2)
             for f in ("px", "py", "pz", "bx", "by", "bz"))
    return math.sqrt(sq) / (amplitude * math.sqrt(2.0))


def mesh_scale_extrema(f, threshold=1e-3):
    """Mesh-scale wiggles of a 2-D field f[y, x]: the number of points per row (along x) that are a
    local extremum of their row and have a neighbour in the row that is one too, an oscillation two
    cells long. Differences between neighbours below `threshold` times the field's range count as
    flat, so rounding noise is not counted. Rows are periodic."""
    f = np.asarray(f, dtype=np.float64)
    d = np.roll(f, -1, axis=-1) - f                    # d[i] = f[i+1] - f[i]
    d[np.abs(d) < threshold * (f.max() - f.min())] = 0.0
    extremum = np.roll(d, 1, axis=-1) * d < 0          # point i: d[i-1] and d[i] of opposite signs
    paired = extremum & (np.roll(extremum, 1, axis=-1) | np.roll(extremum, -1, axis=-1))
    return float(paired.sum(axis=-1).mean())


def observed_order(n1, e1, n2, e2):
    return math.log(e1 / e2) / math.log(n2 / n1)


class Runner:
    """Runs the solver in directories under `work`, each case once."""

    def __init__(self, exe, work, threads=1, quiet=False):
        self.exe, self.work, self.threads, self.quiet = os.path.abspath(exe), work, threads, quiet

    def run(self, name, mesh, state, tend, mhd, threads=None, dt=1e-3, timestp=None, io=None):
        """Runs `state` from t = 0 to the first snapshot at or after `tend`; returns (snapshot 2,
        its time, CPU seconds, wall seconds). A directory whose run finished with the same input is
        read, not run again."""
        threads = threads or self.threads
        d = os.path.join(self.work, name)
        done = os.path.join(d, "done.json")
        os.makedirs(d, exist_ok=True)
        path = mhdtools.write_input(d, mesh, iread=1, tsnap=tend, nsnap=1, mhd=mhd, timestp=timestp, io=io,
                                    comment=f"{name}: bench/accuracy.py")
        with open(path) as f:
            text = f.read()
        record = None
        if os.path.exists(done):
            with open(done) as f:
                record = json.load(f)
            if record.get("input") != text:
                record = None
        if record is None:
            mhdtools.write_initial(d, mesh, state, dt=dt, overwrite=True)
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            with open(os.path.join(d, "stdout.txt"), "w") as out, open(os.path.join(d, "stderr.txt"), "w") as err:
                start = time.monotonic()
                p = subprocess.Popen([self.exe], cwd=d, stdout=out, stderr=err, env=env)
                _, status, usage = os.wait4(p.pid, 0)
                wall = time.monotonic() - start
                p.returncode = os.waitstatus_to_exitcode(status)
            if p.returncode != 0:
                with open(os.path.join(d, "stderr.txt")) as f:
                    raise RuntimeError(f"{d}: the solver ended with status {p.returncode}: {f.read().strip()}")
            record = {"input": text, "cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "threads": threads}
            with open(done, "w") as f:
                json.dump(record, f)
            if not self.quiet:
                print(f"  ran {name}: {record['cpu']:.2f} CPU s on {threads} thread(s)", file=sys.stderr, flush=True)
        run = mhdtools.open_run(d)
        if run.nsnap < 2:
            raise RuntimeError(f"{d}: the run wrote no snapshot at t = {tend}")
        return run.snapshot(2), float(run.times[1]), record["cpu"], record["wall"]


def elapsed_time(directory, t):
    """The time the steps up to the snapshot at time t really advanced: the exact sum of their
    float32 time steps, from a history row at every step. The solver's clock t is itself a float32
    running sum of the steps, and differs from it by its rounding."""
    h = np.loadtxt(os.path.join(directory, "history.txt"), usecols=(0, 1, 2), ndmin=2)
    steps = {int(it): dt for tt, it, dt in h if it >= 1 and np.float32(tt) <= np.float32(t)}
    return math.fsum(steps.values()), len(steps)


def alfven_table(runner, sizes, settings=None):
    """{setting: [(N, error at the clock's t, error at the steps' exact sum, CPU s, clock t minus
    that sum, steps)]} of the wave after one period, each run on one thread with a history row at
    every step."""
    out = {}
    for label, mhd, timestp in settings or ALFVEN_SETTINGS:
        rows = []
        for n in sizes:
            mesh = Mesh(n, n, 1)
            name = f"alfven-{label.replace(' ', '').replace(',', '-').replace('=', '')}-{n}"
            snap, t, cpu, _ = runner.run(name, mesh, alfven_wave(mesh), PERIOD, mhd, threads=1, timestp=timestp,
                                         io={"nhist": 1})
            exact_t, steps = elapsed_time(os.path.join(runner.work, name), t)
            rows.append((n, wave_error(snap, mesh, t), wave_error(snap, mesh, exact_t), cpu, t - exact_t, steps))
        out[label] = rows
    return out


def cost_of_error(rows, target=TARGET_ERROR):
    """(N, CPU s) at which the error reaches `target`, interpolated in log N between the two
    meshes around it (error and CPU time as powers of N there); None when no mesh reaches it."""
    for (n1, e1, _, c1, *_), (n2, e2, _, c2, *_) in zip(rows, rows[1:]):
        if e1 > target >= e2:
            s = math.log(e1 / target) / math.log(e1 / e2)
            return n1 * (n2 / n1) ** s, c1 * (c2 / c1) ** s
    if rows and rows[0][1] <= target:
        return rows[0][0], rows[0][3]
    return None


def print_alfven(table):
    labels = list(table)
    sizes = [r[0] for r in table[labels[0]]]
    print("\n| N | " + " | ".join(f"{k}: error | order" for k in labels)
          + " | " + " | ".join(f"{k}: error at the steps' sum" for k in labels[1:]) + " | CPU s, " + labels[1] + " |")
    print("|---|" + "---|---|" * len(labels) + "---|" * (len(labels) - 1) + "---|")
    for i, n in enumerate(sizes):
        cells = []
        for k in labels:
            rows = table[k]
            order = f"{observed_order(rows[i - 1][0], rows[i - 1][1], n, rows[i][1]):.2f}" if i else ""
            cells += [f"{rows[i][1]:.2g}", order]
        cells += [f"{table[k][i][2]:.2g}" for k in labels[1:]]
        print(f"| {n} | " + " | ".join(cells) + f" | {table[labels[1]][i][3]:.3f} |")
    print()
    for label, rows in list(table.items())[1:]:
        n, _, _, _, ahead, steps = rows[-1]
        print(f"clock, {label}, N = {n}: after {steps} steps t minus the exact sum of the steps is {ahead:+.2g}")
    for label, rows in table.items():
        c = cost_of_error(rows)
        print(f"error {TARGET_ERROR:g}, {label}: "
              + (f"N = {c[0]:.0f}, {c[1]:.3f} CPU s (interpolated)" if c else "not reached on these meshes"))


def orszag_tang_state(n):
    mesh = Mesh(n, n, 1)
    return mesh, initial.orszag_tang(mesh)


def ot_case(runner, n, label, mhd):
    mesh, state = orszag_tang_state(n)
    snap, t, cpu, wall = runner.run(f"ot-{label.replace(' ', '').replace(',', '-').replace('=', '')}-{n}",
                                    mesh, state, 0.5, mhd)
    return {"n": n, "t": t, "cpu": cpu, "ekin": float(np.mean(derived.ekin(snap), dtype=np.float64)),
            "emag": float(np.mean(derived.emag(snap), dtype=np.float64)),
            "wiggles": mesh_scale_extrema(np.asarray(snap["rho"])[0])}


def without_shock_viscosity(runner, n):
    """What becomes of the vortex with nu2 = 0 as well as nu1 = 0: the solver's last message when
    the run fails, else its energies."""
    mesh, state = orszag_tang_state(n)
    try:
        snap, t, _, _ = runner.run(f"ot-nonu2-{n}", mesh, state, 0.5, {"nu0": 1e-6, "nu1": 0.0, "nu2": 0.0})
    except RuntimeError as err:
        return str(err).split(": ", 1)[1]
    return (f"stable to t = {t:.4f}, ekin {np.mean(derived.ekin(snap), dtype=np.float64):.5f}, "
            f"emag {np.mean(derived.emag(snap), dtype=np.float64):.5f}")


def ot_table(runner, sizes, reference, labels=None):
    """The vortex at each N with each setting (of `labels`, default all), smallest meshes first,
    then the reference. A size may be (N, labels) to run only those settings on it."""
    settings = [(label, mhd) for label, mhd in OT_SETTINGS if labels is None or label in labels]
    out = {label: [] for label, _ in settings}
    for n in sizes:
        n, only = n if isinstance(n, tuple) else (n, None)
        for label, mhd in settings:
            if only is not None and label not in only:
                continue
            out[label].append(ot_case(runner, n, label, mhd))
    return ot_case(runner, reference, OT_REFERENCE, dict(OT_SETTINGS)[OT_REFERENCE]), out


def extrapolated(values):
    """Richardson's estimate of the limit of three values on meshes refined twice by 2 each, and the
    observed order; None when the differences do not shrink."""
    a, b, c = values
    if (b - a) * (c - b) <= 0 or abs(c - b) >= abs(b - a):
        return None
    ratio = (b - a) / (c - b)
    return c + (c - b) / (ratio - 1.0), math.log2(ratio)


def print_ot(ref, table, reference):
    # The limit of the least-diffusion runs, when they hold three meshes refined by 2 each.
    rows = table.get(OT_REFERENCE, [])
    ns = [r["n"] for r in rows]
    limit = {}
    if len(ns) >= 3 and ns[-1] == 2 * ns[-2] == 4 * ns[-3]:
        limit = {q: extrapolated([r[q] for r in rows[-3:]]) for q in ("ekin", "emag")}
        limit = {q: x for q, x in limit.items() if x}
    print(f"\nreference: N = {reference}, {OT_REFERENCE}: t = {ref['t']:.5f}, ekin = {ref['ekin']:.6f}, "
          f"emag = {ref['emag']:.6f}, mesh-scale extrema per row {ref['wiggles']:.1f}, {ref['cpu']:.0f} CPU s")
    for q, (x, order) in limit.items():
        print(f"{q} extrapolated from {OT_REFERENCE} on N = {', '.join(map(str, ns[-3:]))}: {x:.5f} "
              f"(order {order:.2f}); the reference is {100.0 * (ref[q] / x - 1.0):+.2f} % from it")
    extra = len(limit) == 2
    print("\n| setting | N | ekin | emag | from the reference: ekin, emag (%) | worse (%) |"
          + (" worse, from the extrapolation (%) |" if extra else "") + " mesh-scale extrema per row | CPU s |")
    print("|---|---|---|---|---|---|" + ("---|" if extra else "") + "---|---|")
    for label, rows in table.items():
        for r in rows:
            dk = 100.0 * (r["ekin"] / ref["ekin"] - 1.0)
            dm = 100.0 * (r["emag"] / ref["emag"] - 1.0)
            cell = ""
            if extra:
                cell = f" {100.0 * max(abs(r[q] / limit[q][0] - 1.0) for q in limit):.1f} |"
            print(f"| {label} | {r['n']} | {r['ekin']:.5f} | {r['emag']:.5f} | {dk:+.2f}, {dm:+.2f} | "
                  f"{max(abs(dk), abs(dm)):.2f} |{cell} {r['wiggles']:.1f} | {r['cpu']:.1f} |")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "mhd"))
    ap.add_argument("--work", default="bench-accuracy")
    ap.add_argument("--threads", type=int, default=1,
                    help="threads of each vortex run (the wave runs on 1); on a shared, loaded machine one "
                         "thread a run is the fastest")
    ap.add_argument("--alfven", default="16,32,64,128,256")
    ap.add_argument("--ot", default="128,256,512",
                    help="meshes of the vortex; N:key+key runs only those settings on N (512:defaults)")
    ap.add_argument("--reference", type=int, default=1024)
    ap.add_argument("--settings", default=",".join(OT_KEYS),
                    help=f"settings of the vortex runs, of {', '.join(OT_KEYS)} (the reference is always least)")
    ap.add_argument("--part", choices=("alfven", "ot", "all"), default="all")
    a = ap.parse_args(argv)
    runner = Runner(a.exe, a.work, a.threads)
    if a.part in ("alfven", "all"):
        print(f"Alfven wave, amplitude {AMPLITUDE}, one period ({PERIOD:.6f}); defaults and least diffusion "
              f"({', '.join(f'{k} = {v:g}' for k, v in LEAST.items())})")
        table = alfven_table(runner, [int(n) for n in a.alfven.split(",")])
        print_alfven(table)
        # The interpolated cost, checked on the next even mesh above it.
        for setting in ALFVEN_SETTINGS[1:]:
            c = cost_of_error(table[setting[0]])
            if c:
                n = 2 * math.ceil(c[0] / 2)
                _, e, _, cpu, _, _ = alfven_table(runner, [n], [setting])[setting[0]][0]
                print(f"  measured, {setting[0]}, N = {n}: error {e:.2g}, {cpu:.3f} CPU s")
        sys.stdout.flush()
    if a.part in ("ot", "all"):
        sizes = []
        for item in filter(None, a.ot.split(",")):
            n, _, keys = item.partition(":")
            sizes.append((int(n), [OT_KEYS.get(k, k) for k in keys.split("+")]) if keys else int(n))
        unknown = [k for k in a.settings.split(",") if k not in OT_KEYS]
        unknown += [k for n in sizes if isinstance(n, tuple) for k in n[1] if k not in OT_KEYS.values()]
        if unknown:
            ap.error(f"unknown setting {', '.join(unknown)} (known: {', '.join(OT_KEYS)})")
        ref, table = ot_table(runner, sizes, a.reference, [OT_KEYS[k] for k in a.settings.split(",")])
        print_ot(ref, table, a.reference)
        for n in sorted({n if isinstance(n, int) else n[0] for n in sizes})[:2]:
            print(f"\nwithout the shock viscosity, N = {n}: {without_shock_viscosity(runner, n)}")


if __name__ == "__main__":
    main()
