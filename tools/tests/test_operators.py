"""The Python operators held against the solver's own operators (the stagger_ops program built
with the solver), bit for bit, on random fields of several meshes."""
import os
import subprocess
import unittest

import numpy as np

from tests import support
from mhdtools import Mesh, stagger

ORDER = ("xup", "yup", "zup", "xdn", "ydn", "zdn", "ddxup", "ddyup", "ddzup", "ddxdn", "ddydn", "ddzdn")


def solver_operators(f, spacing, tmp):
    """The twelve results of the solver's operators on f (shape (mz, my, mx))."""
    exe = os.environ.get("MHD_STAGGER_OPS")
    if not exe:
        raise unittest.SkipTest("MHD_STAGGER_OPS is not set: run through ctest")
    mz, my, mx = f.shape
    src, dst = os.path.join(tmp, "in.dat"), os.path.join(tmp, "out.dat")
    f.astype("<f4").tofile(src)
    p = subprocess.run([exe, str(mx), str(my), str(mz)] + [repr(float(d)) for d in spacing] + [src, dst],
                       capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"), timeout=60)
    if p.returncode != 0:
        raise AssertionError(f"stagger_ops failed: {p.stderr}")
    out = np.fromfile(dst, dtype="<f4").reshape((len(ORDER),) + f.shape)
    return dict(zip(ORDER, out))


class AgainstTheSolver(unittest.TestCase):
    def test_every_operator_bit_for_bit(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        rng = np.random.default_rng(7)
        # Extents 1 (copy or zero), 2 to 4 (a stencil that wraps onto itself), 5 and up; unequal
        # spacings; values over many orders of magnitude so that the order of the terms matters.
        meshes = [Mesh(7, 5, 3, sx=0.7, sy=1.0, sz=0.9), Mesh(8, 1, 1), Mesh(6, 5, 2, sx=3.0),
                  Mesh(5, 6, 4, sz=0.01), Mesh(9, 7, 1, sy=2.5), Mesh(24, 16, 10, sx=1.5, sz=0.625)]
        # Blocks smaller than a plane or row, so that the blocking itself is exercised.
        old = stagger.BLOCK_BYTES
        self.addCleanup(setattr, stagger, "BLOCK_BYTES", old)
        for mesh in meshes:
            f = (rng.standard_normal(mesh.shape) * 10.0 ** rng.uniform(-12, 12, mesh.shape)).astype(np.float32)
            want = solver_operators(f, mesh.spacing, tmp.path)
            for block in (old, 64):
                stagger.BLOCK_BYTES = block
                for name in ORDER:
                    op = getattr(stagger, name)
                    axis = name[-3] if name.startswith("dd") else name[0]
                    got = op(f, mesh.spacing["xyz".index(axis)]) if name.startswith("dd") else op(f)
                    with self.subTest(mesh=mesh, operator=name, block=block):
                        self.assertEqual((got.dtype, got.shape), (np.float32, f.shape))
                        np.testing.assert_array_equal(got.view(np.uint32), want[name].view(np.uint32))

    def test_the_spacing_comes_from_the_mesh_run_or_snapshot(self):
        # A spacing that differs along each axis, so that taking the wrong one shows.
        mesh = Mesh(8, 6, 5, sx=0.8, sy=2.4, sz=0.3)
        rng = np.random.default_rng(3)
        f = rng.standard_normal(mesh.shape).astype(np.float32)

        class Snap:  # what a Run and a Snapshot offer: their mesh
            pass
        snap = Snap()
        snap.mesh = mesh
        bound = stagger.operators(snap)
        for name in ORDER[6:]:
            op = getattr(stagger, name)
            d = mesh.spacing["xyz".index(name[2])]
            want = op(f, d).view(np.uint32)
            for how, got in (("mesh", op(f, mesh)), ("snapshot", op(f, snap)), ("keyword", op(f, mesh=mesh)),
                             ("bound", getattr(bound, name)(f)), ("float32 spacing", op(f, np.float32(d)))):
                with self.subTest(operator=name, called_with=how):
                    np.testing.assert_array_equal(got.view(np.uint32), want)
            with self.subTest(operator=name, called_with="nothing"):
                with self.assertRaisesRegex(TypeError, rf"{name}\(f, mesh\): give the mesh .* spacing d{name[2]}"):
                    op(f)
        np.testing.assert_array_equal(bound.divergence(f, f, f), stagger.divergence(f, f, f, mesh))

    def test_memory_of_one_call_is_about_one_field(self):
        import tracemalloc
        mesh = Mesh(64, 64, 64)
        f = np.ones(mesh.shape, np.float32)
        field = f.nbytes
        for name in ("xup", "ddydn", "zdn"):
            op = getattr(stagger, name)
            tracemalloc.start()
            r = op(f, 0.1) if name.startswith("dd") else op(f)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            del r
            with self.subTest(operator=name):
                # the result plus the double temporaries of one block
                self.assertLess(peak, field + 8 * stagger.BLOCK_BYTES, f"{peak / field:.2f} fields")


if __name__ == "__main__":
    unittest.main()
