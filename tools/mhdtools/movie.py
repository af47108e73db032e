"""A movie of one plane of a field over all snapshots of a run, or over the frames of its slice file.

    write_movie(run, "bz", plane="z", out="bz.gif")      # or mhd-plot movie RUN -f bz -o bz.gif
    write_movie(run, "bz", plane="z", index=17, from_slices=True)   # mhd-plot movie RUN --from-slices

One frame per snapshot, drawn as plot.plot_slice draws it, with one colour range for the whole run
(the smallest and largest value of the plane over all snapshots; symmetric about 0 for a signed
quantity) and the snapshot and time in the title. A .gif is written with Pillow (python3-pil),
frames sharing the palette of the first; its frames are held in memory, one byte per pixel, until
the file is written. An .mp4 is written by ffmpeg when it is installed, frame by frame. Frames are
drawn with matplotlib's Agg renderer whatever the backend; progress goes to stderr.
"""
import os
import shutil
import subprocess
import sys

import numpy as np

from .drawing import DPI, SIGNED, draw_plane, output_path, plane_extent, plane_index, slice_plane, slice_title, \
    value_range
from .files import refuse_run_file

__all__ = ["write_movie", "colour_range"]


def colour_range(run, name, plane="z", index=None, at=None):
    """(lo, hi) of the plane over all snapshots, symmetric about 0 for a signed quantity."""
    return value_range((slice_plane(run, name, s, plane, index, at)[0] for s in range(1, run.nsnap + 1)),
                       name in SIGNED)


class _Gif:
    def __init__(self, path, out, size, fps):
        try:
            from PIL import Image
        except ImportError:
            raise ValueError(f"{out}: writing a .gif needs Pillow (Debian: python3-pil)") from None
        self.Image, self.path, self.fps, self.frames = Image, path, fps, []

    def add(self, rgb):
        im = self.Image.fromarray(rgb)
        if not self.frames:
            self.frames.append(im.quantize(colors=256, method=self.Image.Quantize.MEDIANCUT,
                                           dither=self.Image.Dither.NONE))
        else:
            self.frames.append(im.quantize(palette=self.frames[0], dither=self.Image.Dither.NONE))

    def close(self):
        first, rest = self.frames[0], self.frames[1:]
        first.save(self.path, format="GIF", save_all=True, append_images=rest,
                   duration=max(20, int(round(1000.0 / self.fps))), loop=0)


class _Mp4:
    def __init__(self, path, out, size, fps):
        exe = shutil.which("ffmpeg")
        if exe is None:
            raise ValueError(f"{out}: writing an .mp4 needs ffmpeg on the PATH; write a .gif instead")
        w, h = size
        self.proc = subprocess.Popen(
            [exe, "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}",
             "-r", f"{fps:g}", "-i", "-", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p",
             "-f", "mp4", path], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.path = out

    def add(self, rgb):
        self.proc.stdin.write(np.ascontiguousarray(rgb).tobytes())

    def close(self):
        self.proc.stdin.close()
        err = self.proc.stderr.read().decode(errors="replace").strip()
        if self.proc.wait() != 0:
            raise OSError(f"{self.path}: ffmpeg failed: {err.splitlines()[-1] if err else self.proc.returncode}")


def _progress(stream, done, total, t):
    if stream is None:
        return
    tty = hasattr(stream, "isatty") and stream.isatty()
    line = f"mhd-plot: movie: frame {done} of {total} (t = {t:.6g})"
    if tty:
        print("\r" + line, end="\n" if done == total else "", file=stream, flush=True)
    elif done == total or done % max(1, total // 10) == 0:
        print(line, file=stream, flush=True)


class _SnapshotFrames:
    """The frames of a movie from the snapshots: one per snapshot."""

    def __init__(self, run, name, plane, index, at):
        self.run, self.args = run, (name, plane, index, at)
        self.count = run.nsnap
        if run.nsnap == 0:
            raise ValueError(f"{run.directory}: no snapshot on disk")

    def frame(self, n):
        name, plane, index, at = self.args
        return slice_plane(self.run, name, n + 1, plane, index, at)

    def colour_range(self):
        return colour_range(self.run, *self.args)

    title = staticmethod(slice_title)


class _SliceFrames:
    """The frames of a movie from the run's slice file of the plane: one per frame of the file."""

    def __init__(self, run, name, plane, index, at):
        from .slices import POSITION, open_slices
        position = POSITION.get(name, "centre")
        coords = run.mesh.coords(position)
        n = plane_index(coords, plane, index, at)
        self.file = open_slices(run.directory, (plane, n + 1), run.mesh, run.restart_time())
        self.data = self.file.plane(name)
        self.count = len(self.data)
        if self.count == 0:
            raise ValueError(f"{self.file.path}: holds no frame yet")
        h, v = self.file.h, self.file.v
        self.info = {"n": n, "where": float(coords["xyz".index(plane)][n]), "plane": plane, "h": h, "v": v,
                     "label": name, "position": position, "extent": plane_extent(run.mesh, coords, h, v)}

    def frame(self, n):
        return np.asarray(self.data[n]), dict(self.info, s=n + 1, t=float(self.file.times[n]))

    def colour_range(self):
        return value_range((self.data[n] for n in range(self.count)), self.info["label"] in SIGNED)

    @staticmethod
    def title(info):
        return slice_title(info, "slice frame")


def write_movie(run, name="rho", plane="z", index=None, at=None, out=None, size=(800, 600), cmap=None,
                fps=10.0, progress=sys.stderr, from_slices=False):
    """Writes the movie of the plane of `name` to `out` (.gif when it has no extension; default
    NAME-PLANEINDEX.gif in the working directory) and returns the path written: one frame per
    snapshot, or with from_slices one per frame of the run's slice file of that plane (written
    by the solver every tslice; far more frames for far less reading). The file appears whole or
    not at all."""
    if not fps > 0:
        raise ValueError(f"--fps {fps}: frames per second must be positive")
    frames = (_SliceFrames if from_slices else _SnapshotFrames)(run, name, plane, index, at)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    img, info = frames.frame(0)
    out = output_path(out or f"{name}-{plane}{info['n'] + 1}.gif", ".gif")
    refuse_run_file(out, run)
    ext = os.path.splitext(out)[1].lower()
    if ext not in (".gif", ".mp4"):
        raise ValueError(f"{out}: a movie is a .gif or an .mp4")
    lo, hi = frames.colour_range()
    w, h = size
    fig = Figure(figsize=(w / DPI, h / DPI), dpi=DPI)
    canvas = FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    draw_plane(img, info, name, ax=ax, cmap=cmap, vmin=lo, vmax=hi)
    ax.set_title(frames.title(info), fontsize=10)
    image = ax.images[0]
    fig.tight_layout()
    canvas.draw()
    size = canvas.get_width_height()
    tmp = os.path.join(os.path.dirname(os.path.abspath(out)), f".{os.path.basename(out)}.{os.getpid()}.tmp")
    writer = (_Gif if ext == ".gif" else _Mp4)(tmp, out, size, fps)
    try:
        for s in range(1, frames.count + 1):
            if s > 1:
                img, info = frames.frame(s - 1)
                image.set_data(img)
                ax.set_title(frames.title(info), fontsize=10)
                canvas.draw()
            writer.add(np.asarray(canvas.buffer_rgba())[..., :3])
            _progress(progress, s, frames.count, info["t"])
        writer.close()
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return out
