"""Plots: the plotted array against numpy indexing, the drawn pixels against the axes, figures that
compose with one's own, the command line on a run of the solver, and movies."""
import contextlib
import io
import os
import subprocess
import sys
import unittest

import numpy as np

from tests import support
import mhdtools
from mhdtools import FIELDS, Mesh
from mhdtools.derived import QUANTITIES
from mhdtools.plot import main, plot_series, plot_slice, plot_spectrum

def ranked(mesh, seed):
    """A field whose values are a random order of 0 .. size-1: every point tells where it is."""
    return np.random.default_rng(seed).permutation(mesh.size).reshape(mesh.shape).astype(np.float32)


def plane_of(f, plane, n):
    """The plane as numpy indexing gives it: rows along the vertical axis (y for plane z, else z),
    columns along the horizontal (x, except y for plane x)."""
    return np.take(f, n, axis={"z": 0, "y": 1, "x": 2}[plane])


def command(args, cwd=None):
    return support.run_tool("mhd-plot", args, cwd)


class Plots(support.SmallRun):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Distinct extents and spacings, two snapshots of ranked fields.
        cls.mesh = Mesh(7, 5, 3, sx=1.4, sy=1.0, sz=0.6)
        cls.coded = cls.tmp.sub("coded")
        for s in (1, 2):
            mhdtools.write_snapshot(cls.coded, cls.mesh, {f: ranked(cls.mesh, 10 * s + n) for n, f in enumerate(FIELDS)},
                                    t=0.5 * s, number=s)
        cls.coded_run = mhdtools.open_run(cls.coded)

    def assert_image(self, path, size, drawn_at_least=0.15):
        width, height, pixels = support.png_image(path)
        self.assertEqual((width, height), size)
        self.assertEqual(pixels.shape[:2], (height, width))
        rgb = pixels[..., :3].reshape(-1, 3)
        colours = np.unique(np.round(rgb * 255).astype(np.uint8), axis=0)
        drawn = np.mean(np.any(rgb < 0.95, axis=1))
        # A colour map over a field and a colour bar cover a good part of the canvas with many
        # colours; curves, axes and text a smaller part, with the shades of their smoothed edges.
        self.assertGreater(len(colours), 64, path)
        self.assertGreater(drawn, drawn_at_least, path)

    def test_plotted_array_is_the_plane_numpy_indexing_gives(self):
        import matplotlib.pyplot as plt
        m = self.mesh
        for name in ("rho", "px", "by", "bz"):
            f = self.coded_run.field(name, 2)
            x, y, z = m.coords(name)
            coords = {"x": x, "y": y, "z": z}
            for plane, extent in (("z", m.mz), ("y", m.my), ("x", m.mx)):
                for index in (1, extent):
                    with self.subTest(field=name, plane=plane, index=index):
                        fig = plot_slice(self.coded_run, name, 2, plane, index=index)
                        self.addCleanup(plt.close, fig)
                        ax = fig.axes[0]
                        im = ax.images[0]
                        np.testing.assert_array_equal(im.get_array(), plane_of(f, plane, index - 1))
                        h, v = {"z": ("x", "y"), "y": ("x", "z"), "x": ("y", "z")}[plane]
                        self.assertEqual((ax.get_xlabel(), ax.get_ylabel(), im.origin), (h, v, "lower"))
                        dh, dv = (np.float64(m.spacing["xyz".index(a)]) for a in (h, v))
                        np.testing.assert_allclose(im.get_extent(), (coords[h][0] - dh / 2, coords[h][-1] + dh / 2,
                                                                     coords[v][0] - dv / 2, coords[v][-1] + dv / 2))
                        self.assertIn(f"snapshot 2   t = 1\n{plane} = {coords[plane][index - 1]:.6g} (index {index})",
                                      ax.get_title())
                        # The same plane chosen by its coordinate.
                        by_at = plot_slice(self.coded_run, name, 2, plane, at=coords[plane][index - 1] + 0.01)
                        self.addCleanup(plt.close, by_at)
                        np.testing.assert_array_equal(by_at.axes[0].images[0].get_array(), im.get_array())

    def test_drawn_pixels_follow_the_axes(self):
        # Rendered in grey over the ranked values, the pixel at the centre of each cell, found from
        # its coordinates through the axes, has the grey of that cell's value.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        m = self.mesh
        f = self.coded_run.field("rho", 1)
        for plane in "xyz":
            fig = Figure(figsize=(8, 6), dpi=100)
            canvas = FigureCanvasAgg(fig)
            ax = fig.add_subplot(1, 1, 1)
            self.assertIs(plot_slice(self.coded_run, "rho", 1, plane, index=2, ax=ax, cmap="gray", colorbar=False), fig)
            canvas.draw()
            pixels = np.asarray(canvas.buffer_rgba())[..., 0].astype(float)
            img = plane_of(f, plane, 1)
            lo, hi = img.min(), img.max()
            h, v = {"z": ("x", "y"), "y": ("x", "z"), "x": ("y", "z")}[plane]
            ch, cv = m.coords("rho")["xyz".index(h)], m.coords("rho")["xyz".index(v)]
            for r in range(img.shape[0]):
                for c in range(img.shape[1]):
                    px, py = ax.transData.transform((ch[c], cv[r]))
                    grey = pixels[int(round(fig.bbox.height - py)), int(round(px))]
                    with self.subTest(plane=plane, row=r, column=c):
                        self.assertAlmostEqual(grey / 255.0, (img[r, c] - lo) / (hi - lo), delta=1.5 / 255)

    def test_figures_compose(self):
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(2, 2)
        self.addCleanup(plt.close, fig)
        self.assertIs(plot_slice(self.case, "bz", ax=axes[0, 1]), fig)
        self.assertIs(plot_spectrum(self.case, [1, 3], ax=axes[1, 0]), fig)
        self.assertIs(plot_series(self.case, ax=[axes[0, 0], axes[1, 1]]), fig)
        self.assertEqual(len(axes[0, 1].images), 1)
        self.assertEqual(len(axes[1, 0].lines), 4)        # kinetic and magnetic of two snapshots
        self.assertEqual(axes[1, 0].get_xscale(), "log")
        self.assertEqual(len(axes[0, 0].lines), 4)        # three energies and their sum
        self.assertEqual(axes[1, 1].get_ylabel(), "max |div B|")
        self.assertEqual(len(fig.axes), 5)                # and the colour bar of the slice
        new = plot_slice(self.case)
        self.addCleanup(plt.close, new)
        self.assertIsNot(new, fig)

    def test_no_backend_is_chosen_by_the_library(self):
        code = ("import matplotlib, mhdtools, mhdtools.plot, mhdtools.movie, mhdtools.spectra;"
                f"fig = mhdtools.plot.plot_slice(mhdtools.open_run({self.coded!r}));"
                "print(matplotlib.get_backend(), type(fig.canvas).__name__)")
        env = dict(os.environ, MPLBACKEND="pdf", PYTHONPATH=support.TOOLS)
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stdout.split()), (0, ["pdf", "FigureCanvasPdf"]), p.stderr)

    def test_command_line_writes_what_it_prints(self):
        out = os.path.join(self.tmp.path, "bz.png")
        p = command(["slice", self.dir, "-f", "bz", "-s", "2", "--plane", "y", "--index", "3", "-o", out,
                     "--size", "640x480"])
        self.assertEqual((p.returncode, p.stdout.strip(), p.stderr), (0, out, ""))
        self.assert_image(out, (640, 480))
        # Default names in the working directory; a name without an extension gets .png (.gif).
        for args, printed in ((["slice", self.dir, "-f", "bz", "--plane", "x"], "bz-3-x9.png"),
                              (["series", self.dir], "series.png"),
                              (["spectrum", self.dir, "-s", "1", "3"], "spectrum.png"),
                              (["slice", self.dir, "-o", "plain"], "plain.png"),
                              (["series", self.dir, "-o", "dotted."], "dotted.png"),
                              (["spectrum", self.dir, "-o", "sub/.hidden"], "sub/.hidden.png"),
                              (["series", self.dir, "-o", "vector.svg"], "vector.svg"),
                              (["movie", self.dir, "-o", "film"], "film.gif")):
            with self.subTest(args=args):
                cwd = self.tmp.sub(f"cwd{len(os.listdir(self.tmp.path))}")
                os.makedirs(os.path.join(cwd, "sub"))
                p = command(args, cwd)
                self.assertEqual((p.returncode, p.stdout), (0, printed + "\n"), p.stderr)
                written = [os.path.relpath(os.path.join(d, n), cwd) for d, _, names in os.walk(cwd) for n in names]
                self.assertEqual(written, [printed])
                if printed.endswith(".png"):
                    self.assert_image(os.path.join(cwd, printed), (800, 600), 0.03)

    def test_every_field_and_derived_quantity(self):
        import matplotlib.pyplot as plt
        for n, name in enumerate(FIELDS + tuple(QUANTITIES)):
            with self.subTest(quantity=name):
                fig = plot_slice(self.case, name, plane="xyz"[n % 3], at=0.5, size=(400, 300))
                self.assertEqual(tuple(fig.get_size_inches() * fig.dpi), (400, 300))
                img = fig.axes[0].images[0].get_array()
                self.assertEqual(img.shape, (16, 16))
                self.assertTrue(np.all(np.isfinite(img)))
                plt.close(fig)

    def test_mistakes_are_reported_without_a_traceback(self):
        for args, message in ((["slice", self.dir, "-f", "temperature"], "unknown quantity 'temperature'"),
                              (["slice", self.dir, "-s", "9"], "snapshot 9 is not on disk (snapshots 1 to 3)"),
                              (["spectrum", self.dir, "-s", "2", "0"], "snapshot 0 is not on disk"),
                              (["slice", self.dir, "--index", "17"], "plane index 17 outside 1 to 16 along z"),
                              (["slice", self.dir, "-o", "x.webm"], "x.webm: cannot write .webm images (formats: "),
                              (["movie", self.dir, "-o", "x.png"], "x.png: a movie is a .gif or an .mp4"),
                              (["movie", self.dir, "--fps", "0"], "--fps 0.0: frames per second must be positive"),
                              (["series", os.path.join(self.tmp.path, "none")], "none/grid.nml: no such file")):
            with self.subTest(args=args):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    status = main(args)
                self.assertEqual(status, 1)
                self.assertIn(message, err.getvalue())
                self.assertTrue(err.getvalue().startswith("mhd-plot: "), err.getvalue())
                self.assertEqual(err.getvalue().count("\n"), 1, err.getvalue())


ENERGIES = """&grid  mx = 8, my = 8, mz = 8 /
&mhd   /
&io    iread = 0, tsnap = 0.01, nsnap = 2, nhist = 1 /
&timestp /
&init  b0 = {b0}, beta = 0.1 /
&init_model amp = 0.001, 0.0, 0.0 /
"""


def text_boxes(fig):
    """(what, window extent) of every axis label and title of the figure, colour bars included."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = []
    for n, ax in enumerate(fig.axes):
        for what, text in (("x label", ax.xaxis.label), ("y label", ax.yaxis.label), ("title", ax.title)):
            if text.get_text() and text.get_visible():
                boxes.append((f"axes {n} {what} {text.get_text()!r}", text.get_window_extent(renderer)))
    return boxes


class Energies(support.RunsCase):
    def test_energies_decades_apart_are_drawn_apart(self):
        import matplotlib.pyplot as plt
        from mhdtools.plot import plot_history
        # A weak field and a weak flow; no field at all (then no flow: both 0 throughout).
        for b0, kinetic, magnetic in ((0.001, "kinetic", "magnetic"), (0.0, "kinetic (0)", "magnetic (0)")):
            d = self.tmp.sub(f"b0 {b0}")
            support.run_solver(d, ENERGIES.format(b0=b0))
            run = mhdtools.open_run(d)
            for draw in (plot_series, plot_history):
                with self.subTest(b0=b0, plot=draw.__name__):
                    fig = draw(run)
                    self.addCleanup(plt.close, fig)
                    ax = fig.axes[0]
                    self.assertEqual(ax.get_yscale(), "log")
                    lines = {ln.get_label(): ln for ln in ax.get_lines()}
                    self.assertEqual(sorted(lines), sorted([kinetic, magnetic, "internal", "total"]))
                    # Heights in the axes (0 at the bottom, 1 at the top): curves decades apart are
                    # apart, not squashed together at 0 below an internal energy near 1.
                    to_axes = ax.transData + ax.transAxes.inverted()
                    height = {k: np.nanmean(to_axes.transform(ln.get_xydata())[:, 1]) for k, ln in lines.items()
                              if ln.get_xydata().size}
                    if b0:
                        self.assertGreater(height["internal"] - height["kinetic"], 0.2, height)
                        self.assertGreater(height["magnetic"] - height["kinetic"], 0.05, height)
                        self.assertGreater(height["internal"] - height["magnetic"], 0.05, height)

    def test_the_readme_recipe_draws_no_text_over_another(self):
        import re
        import matplotlib.pyplot as plt
        with open(os.path.join(os.path.dirname(support.TOOLS), "README.md"), encoding="utf-8") as f:
            readme = f.read()
        blocks = re.findall(r"\n\n((?:    .*\n|\n)+)", readme)
        code = next(b for b in blocks if "from mhdtools.plot import plot_slice" in b)
        d = self.tmp.sub("recipe")
        support.run_solver(d, support.SMALL_CASE.replace("mx = 16, my = 16, mz = 16", "mx = 18, my = 18, mz = 18"))
        plt.close("all")
        self.addCleanup(plt.close, "all")
        exec("\n".join(line[4:] for line in code.splitlines()).replace('"run/example"', repr(d)), {})
        self.assertGreaterEqual(len(plt.get_fignums()), 2)
        for number in plt.get_fignums():
            fig = plt.figure(number)
            boxes = text_boxes(fig)
            for i, (a, box_a) in enumerate(boxes):
                for b, box_b in boxes[i + 1:]:
                    with self.subTest(figure=number, a=a, b=b):
                        self.assertFalse(box_a.overlaps(box_b), f"{a} lies over {b}")
            for n, ax in enumerate(fig.axes):
                with self.subTest(figure=number, axes=n):
                    planes = ax.images + [c for c in ax.collections if type(c).__name__ == "QuadMesh"]
                    self.assertFalse(planes and ax.get_lines(), "a curve drawn over a plane")


class Movies(support.RunsCase):
    @classmethod
    def setUpClass(cls):
        try:
            import PIL  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-pil is not installed") from None
        super().setUpClass()

    def test_one_frame_per_snapshot_in_one_colour_range(self):
        # Uniform densities 1, 2, .., 5: in one range over the run the frames go from the lowest
        # colour of the map to the highest; a range per frame would give them all one colour.
        from PIL import Image
        import matplotlib
        d = self.tmp.sub("steps")
        mesh = Mesh(8, 6, 4)
        for s in range(1, 6):
            mhdtools.write_snapshot(d, mesh, mhdtools.initial.uniform(mesh, rho=float(s)), t=0.1 * s, number=s)
        out = os.path.join(self.tmp.path, "rho.gif")
        p = command(["movie", d, "-f", "rho", "--plane", "y", "--index", "2", "-o", out, "--size", "400x300"])
        self.assertEqual((p.returncode, p.stdout), (0, out + "\n"), p.stderr)
        self.assertEqual(p.stderr.splitlines()[-1], "mhd-plot: movie: frame 5 of 5 (t = 0.5)")
        viridis = matplotlib.colormaps["viridis"]
        with Image.open(out) as gif:
            self.assertEqual((gif.n_frames, gif.size), (5, (400, 300)))
            for s in range(1, 6):
                gif.seek(s - 1)
                rgb = np.asarray(gif.convert("RGB")).reshape(-1, 3).astype(int)
                colours, counts = np.unique(rgb[np.any(rgb < 240, axis=1)], axis=0, return_counts=True)
                field_colour = colours[np.argmax(counts)]       # the image covers most of the drawing
                want = np.round(np.array(viridis((s - 1) / 4.0)[:3]) * 255)
                with self.subTest(frame=s):
                    self.assertLessEqual(np.abs(field_colour - want).max(), 12, (field_colour, want))

    def test_movie_of_a_solver_run(self):
        from PIL import Image
        from mhdtools.movie import colour_range
        d = self.tmp.sub("small")
        support.run_solver(d, support.SMALL_CASE)
        run = mhdtools.open_run(d)
        planes = [np.asarray(run.field("bz", s))[:, :, 3] for s in range(1, run.nsnap + 1)]
        m = max(abs(float(np.min(planes))), abs(float(np.max(planes))))
        self.assertEqual(colour_range(run, "bz", "x", index=4), (-m, m))
        out = os.path.join(self.tmp.path, "bz.gif")
        p = command(["movie", d, "-f", "bz", "--plane", "x", "--index", "4", "-o", out])
        self.assertEqual(p.returncode, 0, p.stderr)
        with Image.open(out) as gif:
            self.assertEqual(gif.n_frames, run.nsnap)

    def test_mp4_when_ffmpeg_is_there(self):
        import shutil
        d = self.tmp.sub("mp4")
        mesh = Mesh(8, 6, 4)
        for s in (1, 2, 3):
            mhdtools.write_snapshot(d, mesh, mhdtools.initial.uniform(mesh, rho=float(s)), t=0.1 * s, number=s)
        out = os.path.join(self.tmp.path, "m.mp4")
        p = command(["movie", d, "-o", out, "--size", "301x201"])
        if shutil.which("ffmpeg") is None:
            self.assertEqual((p.returncode, p.stdout), (1, ""))
            self.assertIn("m.mp4: writing an .mp4 needs ffmpeg on the PATH; write a .gif instead", p.stderr)
            self.assertFalse(os.path.exists(out))
            self.assertEqual(os.listdir(self.tmp.path).count("m.mp4"), 0)
            return
        self.assertEqual((p.returncode, p.stdout), (0, out + "\n"), p.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(12)[4:8], b"ftyp")


if __name__ == "__main__":
    unittest.main()
