"""The walk-through notebook, executed as a user would run it (nbclient, the python3 kernel of
ipykernel) on a small decaying-turbulence run made here: every cell runs without an error and draws
its pictures; and the notebook is kept in git without outputs."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

DOCS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(os.path.dirname(DOCS), "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)
import mhdtools  # noqa: E402

NOTEBOOK = os.path.join(DOCS, "walkthrough.ipynb")


class notebook(unittest.TestCase):
    def test_it_is_kept_without_outputs(self):
        with open(NOTEBOOK, encoding="utf-8") as f:
            nb = json.load(f)
        for n, cell in enumerate(nb["cells"]):
            if cell["cell_type"] == "code":
                with self.subTest(cell=n):
                    self.assertEqual(cell["outputs"], [])
                    self.assertIsNone(cell["execution_count"])

    def test_every_cell_runs_on_a_small_run(self):
        exe = os.environ.get("MHD_EXE")
        if not exe:
            raise unittest.SkipTest("MHD_EXE is not set: run through ctest")
        import nbclient
        import nbformat
        with tempfile.TemporaryDirectory(prefix="mhd-notebook-") as d:
            run_dir = os.path.join(d, "turbulence")
            mesh = mhdtools.Mesh(16, 16, 16)
            mhdtools.write_initial(run_dir, mesh, mhdtools.initial.turbulence(mesh, ekin=0.05, emag=0.02, helicity=1.0),
                                   dt=1e-3)
            mhdtools.write_input(run_dir, mesh, tsnap=0.05, nsnap=3,
                                 io={"nhist": 2, "tslice": 0.01, "zslice": [8], "slice_fields": ["rho", "bz"]})
            p = subprocess.run([exe], cwd=run_dir, capture_output=True, text=True, timeout=240,
                               env=dict(os.environ, OMP_NUM_THREADS="2"))
            self.assertEqual(p.returncode, 0, p.stderr)
            nb = nbformat.read(NOTEBOOK, as_version=4)
            env_before = dict(os.environ)
            os.environ.update(MHD_RUN=run_dir, PYDEVD_DISABLE_FILE_VALIDATION="1")
            os.environ.pop("MHD_TOOLS", None)
            os.environ.pop("MPLBACKEND", None)          # the notebook's own inline backend
            try:
                client = nbclient.NotebookClient(nb, timeout=600, kernel_name="python3",
                                                 resources={"metadata": {"path": DOCS}})
                client.execute()            # raises CellExecutionError on the first cell that fails
            finally:
                os.environ.clear()
                os.environ.update(env_before)
            images = 0
            for cell in nb.cells:
                if cell.cell_type != "code":
                    continue
                for out in cell.outputs:
                    self.assertNotEqual(out.output_type, "error", out)
                    data = out.get("data", {})
                    # a picture, or yt's plot window: an HTML image of the PNG
                    if "image/png" in data or "data:image/png;base64," in data.get("text/html", ""):
                        images += 1
            # history, slice, spectra, movie frame, xarray mean and the yt slice
            kinds = [[sorted(out.get("data", {})) for out in cell.outputs] for cell in nb.cells if cell.cell_type == "code"]
            self.assertGreaterEqual(images, 6, kinds)
            self.assertTrue(os.path.exists(os.path.join(run_dir, "rho-movie.gif")))


if __name__ == "__main__":
    unittest.main()
