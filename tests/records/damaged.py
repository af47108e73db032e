"""Damaged and foreign run files, as a table that the solver's tests and the tools' tests share.

make_run(directory, mhd) writes a small run that went through (RUN_INPUT: an 8 x 8 x 8 box, three
snapshots, a history row every step, frames of plane z = 2 every 0.004). cases(run) gives the
table: each Case names the file it damages, a function that damages a copy of the run's directory,
the input of the restart (or fresh run) made on it, and what the solver does:

  solver = "history.txt: row 3 has t = nan but ..."   the one line on stderr (the start of it), status 1,
                                                      the directory left as it was;
  solver = ""                                         accepted: status 0;
  same = True                                         accepted, and the run then ends with every file
                                                      byte-identical to the run that went through.

A reader of run files (the tools) takes the same table: a file the solver refuses is one the reader
must refuse with its own error naming the file, one the solver accepts one it reads.
"""
import collections
import os
import stat
import struct
import subprocess

M = 8
RUN_INPUT = """&grid  mx = 8, my = 8, mz = 8 /
&mhd   /
&io    iread = {iread}, tsnap = 0.01, nsnap = 2, nhist = 1, tslice = 0.004, zslice = 2,
       slice_fields = 'bz', 'rho' /
&timestp /
&init  b0 = 1.0 /
&init_model /
"""
ROW = 359           # bytes of a history row
SLICE = "slice_z2.dat"
Case = collections.namedtuple("Case", "name file damage input solver same")


def run_input(iread=0):
    return RUN_INPUT.format(iread=iread)


def make_run(directory, mhd):
    with open(os.path.join(directory, "input.txt"), "w") as f:
        f.write(run_input())
    p = subprocess.run([mhd], cwd=directory, capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, OMP_NUM_THREADS="1"))
    if p.returncode != 0:
        raise AssertionError(f"the run of the damaged files failed: {p.stderr}")


def snapshot_time(d, s):
    with open(os.path.join(d, "time.dat"), "rb") as f:
        f.seek(12 * (s - 1))
        return struct.unpack("<f", f.read(4))[0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def history_rows(d):
    """The rows' times, by index from 0."""
    with open(os.path.join(d, "history.txt"), "rb") as f:
        lines = f.read().split(b"\n")[1:-1]
    return [f32(float(r[:16])) for r in lines]


def history_bytes(d):
    with open(os.path.join(d, "history.txt"), "rb") as f:
        return f.read()


def slice_frames(d):
    """(header bytes, frame bytes, the frames' times)."""
    with open(os.path.join(d, SLICE), "rb") as f:
        data = f.read()
    h, fr = struct.unpack("<ii", data[8:16])
    n = (len(data) - h) // fr
    return h, fr, [struct.unpack("<f", data[h + q * fr:h + q * fr + 4])[0] for q in range(n)]


def poke(name, offset, data):
    def damage(d):
        with open(os.path.join(d, name), "r+b") as f:
            f.seek(offset)
            f.write(data)
    return damage


def cut(name, size_of):
    def damage(d):
        os.truncate(os.path.join(d, name), size_of(d))
    return damage


def history_t(d, row, t):
    """Puts t into the t column of a row (from 0)."""
    text = b"%16s" % (b"nan" if t != t else b"%.8e" % t)
    poke("history.txt", ROW * (row + 1), text)(d)


def frame_t(d, frame, t):
    h, fr, _ = slice_frames(d)
    poke(SLICE, h + frame * fr, struct.pack("<f", t))(d)


def write_file(name, data_of):
    """Writes data_of(d) as the file `name` of directory d."""
    def damage(d):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data_of(d))
    return damage


def replace_file(name, make):
    def damage(d):
        p = os.path.join(d, name)
        if os.path.lexists(p):
            os.remove(p)
        make(p)
    return damage


def cases(run):
    """The table, for a run made by make_run in `run`."""
    t2 = snapshot_time(run, 2)
    rows = history_rows(run)
    r2 = rows.index(t2)            # the row of snapshot 2
    _, _, frames = slice_frames(run)
    before2 = [q for q, t in enumerate(frames) if t < t2]
    after2 = [q for q, t in enumerate(frames) if t > t2]
    restart = run_input(iread=2)
    fresh = run_input()
    damaged = "the file is damaged; move it away to start a new one"
    table = [
        # history.txt
        Case("history: a row of time NaN before the restart time", "history.txt",
             lambda d: history_t(d, r2 - 2, float("nan")), restart,
             f"history.txt: row {r2 - 1} has t = nan but row {r2} after it has t = ", False),
        Case("history: a row out of order before the restart time", "history.txt",
             lambda d: history_t(d, r2 - 2, rows[r2 - 3]), restart,
             f"history.txt: row {r2 - 1} has t = ", False),
        Case("history: a row that is not a row", "history.txt", poke("history.txt", ROW * 2, b"garbage" * 10), restart,
             "history.txt: row 2 cannot be read; move the file away to start a new one", False),
        Case("history: CRLF line ends", "history.txt",
             write_file("history.txt", lambda d: history_bytes(run).replace(b"\n", b"\r\n")), restart,
             "history.txt: its first line is not the header of a history of this solver", False),
        Case("history: a header of another program", "history.txt", poke("history.txt", 0, b"# time  energy\n"),
             restart, "history.txt: its first line is not the header of a history of this solver", False),
        Case("history: cut inside the last row", "history.txt",
             cut("history.txt", lambda d: os.path.getsize(os.path.join(d, "history.txt")) - ROW // 2), restart, "",
             True),
        Case("history: a row of time NaN after the restart time (a row being written)", "history.txt",
             lambda d: history_t(d, r2 + 1, float("nan")), restart, "", True),
        Case("history: empty", "history.txt", cut("history.txt", lambda d: 0), restart, "", False),
        # the slice files
        Case("slices: a frame of time NaN before the restart time", SLICE,
             lambda d: frame_t(d, before2[-2], float("nan")), restart,
             f"{SLICE}: frame {before2[-2] + 1} has t = nan but frame {before2[-1] + 1} after it has t = ", False),
        Case("slices: a frame being written after the restart time (t NaN)", SLICE,
             lambda d: frame_t(d, after2[0], float("nan")), restart, "", True),
        Case("slices: a frame whose time is zero after the restart time (cut short)", SLICE,
             lambda d: frame_t(d, after2[0], 0.0), restart, "", True),
        Case("slices: cut inside the last frame", SLICE,
             cut(SLICE, lambda d: os.path.getsize(os.path.join(d, SLICE)) - 100), restart, "", True),
        Case("slices: a huge field count in the header", SLICE, poke(SLICE, 36, struct.pack("<i", 1 << 30)), restart,
             f"{SLICE}: holds other slices than this run writes", False),
        Case("slices: a negative header size", SLICE, poke(SLICE, 8, struct.pack("<i", -16)), restart,
             f"{SLICE}: holds other slices than this run writes", False),
        Case("slices: a slice file of another mesh", SLICE, poke(SLICE, 24, struct.pack("<iii", 16, 16, 16)), restart,
             f"{SLICE}: holds other slices than this run writes", False),
        Case("slices: not a slice file", SLICE, poke(SLICE, 0, b"NOTSLICE"), restart,
             f"{SLICE}: holds other slices than this run writes", False),
        # time.dat
        Case("time.dat: a time of 3.4e38", "time.dat", poke("time.dat", 12, struct.pack("<f", 3.4e38)), restart,
             "read_snapshot: the time of snapshot 2 in time.dat, t = 3.4e+38, is one that a step of dt = ", False),
        Case("time.dat: cut inside the record after the restart snapshot", "time.dat", cut("time.dat", lambda d: 30),
             restart, "", True),
        Case("time.dat: a time that is not a number", "time.dat", poke("time.dat", 12, struct.pack("<f", float("nan"))),
             restart, "read_snapshot: snapshot 2 of time.dat has t = nan", False),
        # grid.nml.tmp of a run killed between writing it and renaming it, then a restart from the
        # last snapshot, which writes no snapshot
        Case("grid.nml.tmp left by a killed run", "grid.nml.tmp",
             write_file("grid.nml.tmp", lambda d: b"&grid\n mx = 8\n"), run_input(iread=3), "",
             True),
        # grid.nml before a run from the initial state
        Case("grid.nml: a FIFO, fresh run", "grid.nml", replace_file("grid.nml", os.mkfifo), fresh,
             "grid.nml: cannot read it to check the mesh of the snapshots in this directory (it is a FIFO, not a "
             "regular file)", False),
        Case("grid.nml: a link to /dev/zero, fresh run", "grid.nml",
             replace_file("grid.nml", lambda p: os.symlink("/dev/zero", p)), fresh,
             "grid.nml: cannot read it to check the mesh of the snapshots in this directory (it is a character "
             "device, not a regular file)", False),
    ]
    if os.geteuid() != 0:
        table.append(Case("grid.nml: unreadable (mode 000), fresh run", "grid.nml", lambda d: os.chmod(
            os.path.join(d, "grid.nml"), 0), fresh, "grid.nml: cannot read it to check the mesh of the snapshots in "
            "this directory (Permission denied)", False))
    return table


def listing(d):
    """Every entry of a directory: its kind and, for a regular file, its bytes."""
    out = {}
    for name in sorted(os.listdir(d)):
        p = os.path.join(d, name)
        st = os.lstat(p)
        if stat.S_ISREG(st.st_mode):
            try:
                with open(p, "rb") as f:
                    out[name] = f.read()
            except PermissionError:
                out[name] = ("unreadable", st.st_size, st.st_mtime_ns)
        elif stat.S_ISLNK(st.st_mode):
            out[name] = ("link", os.readlink(p))
        else:
            out[name] = ("kind", stat.S_IFMT(st.st_mode))
    return out
