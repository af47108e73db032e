"""Data larger than the memory a process may take: a run of two 192^3 snapshots (453 MB) read by a
process whose data segment is limited (RLIMIT_DATA) to less than the file and whose allowance
beyond what its imports took is less than one snapshot. Means over the whole run through the
dask-chunked centred view, a mean of a field through the memory map, and both energy spectra of
a snapshot complete there, with the values the fields were made with."""
import json
import os
import subprocess
import sys
import unittest

import numpy as np

from tests import support
from mhdtools import FIELDS, Mesh
from mhdtools.reader import TIME_RECORD

N = 192
A, B = (0.3, 0.2), (0.5, 0.1)     # amplitudes of px and bz in snapshots 1 and 2
BUDGET = 150 << 20                 # beyond the imports: less than one snapshot (226 MB)

CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np, dask, dask.array, xarray
import mhdtools, mhdtools.labelled, mhdtools.chunked, mhdtools.spectra

def vmdata():
    with open("/proc/self/status") as f:
        return 1024 * int(next(l for l in f if l.startswith("VmData:")).split()[1])

dask.config.set(scheduler="threads", num_workers=4)
dask.array.ones((64, 64), chunks=16).sum().compute()       # the workers' threads exist before the limit
np.fft.rfft2(np.ones((8, 8)))
base = vmdata()
limit = base + int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
try:                                                         # the limit holds: a snapshot cannot be had
    np.ones(int(sys.argv[4]) // 4, np.float32)
    bites = False
except MemoryError:
    bites = True
run = mhdtools.open_run(sys.argv[2])
c = run.to_xarray(centred=True)
ds = run.to_xarray()
out = {"base": base, "limit": limit, "bites": bites}
out["rho"] = float(c.rho.mean())
out["emag"] = (0.5 * (c.bx ** 2 + c.by ** 2 + c.bz ** 2)).mean(("x", "y", "z")).values.tolist()
out["px2"] = float((ds.px.isel(time=1) ** 2).mean())
s = mhdtools.spectra.spectra(run.snapshot(1))
out["ekin"], out["emag_k"] = s["ekin"].tolist(), s["emag"].tolist()
out["end"] = vmdata()
print(json.dumps(out))
"""


def write_run(d, mesh):
    """Two snapshots: rho = 1, e = 1.5, px = A cos(2 pi 3 y) and bz = B sin(2 pi 5 x), the rest 0,
    written through a memory map a field at a time."""
    data = np.memmap(os.path.join(d, "snapshot.dat"), dtype="<f4", mode="w+", shape=(2, len(FIELDS)) + mesh.shape)
    y = mesh.grid("xface")[1]
    x = mesh.grid("zface")[0]
    for s in range(2):
        for n, f in enumerate(FIELDS):
            value = {"rho": 1.0, "e": 1.5, "px": A[s] * np.cos(6 * np.pi * y), "bz": B[s] * np.sin(10 * np.pi * x)}
            data[s, n] = np.asarray(value.get(f, 0.0), dtype=np.float32)
    data.flush()
    del data
    times = np.zeros(2, dtype=TIME_RECORD)
    times["t"], times["dt"] = (0.0, 0.5), (0.01, 0.01)
    times.tofile(os.path.join(d, "time.dat"))
    with open(os.path.join(d, "grid.nml"), "w") as f:
        f.write(mesh.to_text())


class LargerThanMemory(support.RunsCase):
    def test_means_and_spectra_of_a_file_larger_than_the_allowed_memory(self):
        try:
            import dask  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("dask is not installed (Debian python3-dask)") from None
        mesh = Mesh(N, N, N)
        d = self.tmp.sub("big")
        write_run(d, mesh)
        size = os.path.getsize(os.path.join(d, "snapshot.dat"))
        snapshot = size // 2
        p = subprocess.run([sys.executable, "-c", CHILD, support.TOOLS, d, str(BUDGET), str(snapshot)],
                           capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_="1048576"))
        self.assertEqual(p.returncode, 0, p.stderr[-3000:])
        out = json.loads(p.stdout.splitlines()[-1])
        self.assertTrue(out["bites"], "the limit let a snapshot's worth of memory be taken")
        self.assertLess(out["limit"], size)
        self.assertLess(BUDGET, snapshot)
        self.assertEqual(out["rho"], 1.0)
        # <B^2/2> = B^2/4 of a sine; px's mean square A^2/2 (snapshot 2)
        np.testing.assert_allclose(out["emag"], [b * b / 4 for b in B], rtol=1e-5)
        self.assertAlmostEqual(out["px2"], A[1] ** 2 / 2, delta=1e-6)
        # The energy of snapshot 1 all in shell 3 (kinetic) and shell 5 (magnetic); the box has volume 1.
        ekin, emag = np.array(out["ekin"]), np.array(out["emag_k"])
        self.assertAlmostEqual(ekin[3], A[0] ** 2 / 4, delta=1e-6)
        self.assertAlmostEqual(emag[5], B[0] ** 2 / 4, delta=1e-6)
        self.assertLess(ekin.sum() - ekin[3], 1e-9)
        self.assertLess(emag.sum() - emag[5], 1e-9)


if __name__ == "__main__":
    unittest.main()
