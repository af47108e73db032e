"""The manual against the real solver: the parameter reference against the echoes of a run, the
annotated example and the tutorial run as written, the readers in C and Fortran against the Python
reader, every page through a Markdown renderer (cmark-gfm, the dialect of code-hosting sites), and
the errors table against the texts of the sources and the runs that end with its messages."""
import math
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

DOCS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(DOCS)
TOOLS = os.path.join(ROOT, "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)
import mhdtools  # noqa: E402
import mhdtools.namelist  # noqa: E402

GROUPS = ["grid", "mhd", "io", "timestp", "init", "init_model"]
# Groups that may be left out, documented after the others, and where the run echoes them.
OPTIONAL_GROUPS = ["force"]
ECHO_ORDER = ["grid", "mhd", "io", "timestp", "force", "init", "init_model"]


def mhd_exe():
    exe = os.environ.get("MHD_EXE")
    if not exe:
        raise unittest.SkipTest("MHD_EXE is not set: run through ctest, or set it to the solver's executable")
    return exe


def page(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        return f.read()


def marked_block(text, marker):
    """The fenced code block that follows the HTML comment `<!-- marker ... -->`."""
    m = re.search(r"<!-- " + re.escape(marker) + r"[^>]*-->\n```[a-z]*\n(.*?)\n```\n", text, re.S)
    if not m:
        raise AssertionError(f"no code block marked '{marker}'")
    return m.group(1) + "\n"


def run_solver(directory, input_text=None, check=True):
    if input_text is not None:
        with open(os.path.join(directory, "input.txt"), "w") as f:
            f.write(input_text)
    p = subprocess.run([mhd_exe()], cwd=directory, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS="2"), timeout=240)
    if check and p.returncode != 0:
        raise AssertionError(f"solver failed with status {p.returncode}:\n{p.stdout[-2000:]}\n{p.stderr}")
    return p


def echoed_groups(stdout):
    """{group: {variable: [value texts]}} from the echoes at the start of a run, in their order."""
    groups = {}
    for name, body in re.findall(r"^&(\w+)\n((?: .*\n)*?)/\n", stdout, re.M):
        groups[name] = {v: [x.strip() for x in val.split(",")]
                        for v, val in re.findall(r"^ (\w+) = (.*)$", body, re.M)}
    return groups


def table_rows(section):
    """The rows of the first Markdown table in `section`, as lists of cells ('\\|' kept inside)."""
    rows = []
    for line in section.splitlines():
        if line.startswith("|"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the heading row


def documented_groups():
    """{group: [(variable, type, default cell)]} from the '### Group `name`' tables of parameters.md."""
    text = page("parameters.md")
    parts = re.split(r"^### Group `(\w+)`\n", text, flags=re.M)
    groups = {}
    for name, body in zip(parts[1::2], parts[2::2]):
        body = body.split("\n## ")[0]
        rows = table_rows(body)
        groups[name] = [(re.fullmatch(r"`(\w+)`", r[0]).group(1), r[1], r[2]) for r in rows]
    return groups


def as_values(texts, integer):
    if integer:
        return [int(t) for t in texts]
    return [np.float32(mhdtools.namelist.parse_real(t)) for t in texts]


# Variables that the echo shows only when they are set, in their order after the others.
OPTIONAL = {"io": ["walltime", "stopsnap"]}


class reference(unittest.TestCase):
    """Every variable the parameter reader knows is in the reference, with the default the code uses,
    and nothing else is."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mhd-docs-")
        # An empty group grid is refused for its mesh of 0 points, which the message names.
        p = run_solver(cls.tmp.name, "".join(f"&{g} /\n" for g in GROUPS), check=False)
        assert p.returncode != 0 and "bad value mx = 0" in p.stderr, p.stderr
        # Every other group empty, and a mesh of one point: the echoes show the defaults (the
        # mesh's own are put back from the refusal above), then the restart from snapshot -1 fails.
        one_point = "&grid mx = 1, my = 1, mz = 1 /\n"
        p = run_solver(cls.tmp.name, one_point + "".join(f"&{g} /\n" for g in GROUPS[1:] + OPTIONAL_GROUPS),
                       check=False)
        assert p.returncode != 0 and "read_snapshot" in p.stderr, p.stderr
        cls.echo = echoed_groups(p.stdout)
        cls.echo["grid"].update(mx=["0"], my=["0"], mz=["0"])
        # Variables echoed only when set: absent from the echo of the defaults, which are 0.
        for g, names in OPTIONAL.items():
            assert not any(v in cls.echo[g] for v in names), cls.echo[g]
            cls.echo[g].update({v: ["0" if v == "stopsnap" else "0."] for v in names})
        cls.doc = documented_groups()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_groups_and_their_variables_are_those_of_the_reader(self):
        self.assertEqual(list(self.echo), ECHO_ORDER)
        self.assertEqual(list(self.doc), GROUPS + OPTIONAL_GROUPS)
        for g in GROUPS + OPTIONAL_GROUPS:
            with self.subTest(group=g):
                self.assertEqual([v for v, _, _ in self.doc[g]], list(self.echo[g]))

    def test_types_and_defaults_are_those_of_the_code(self):
        iread_default = None
        for g in GROUPS + OPTIONAL_GROUPS:
            for var, kind, default in self.doc[g]:
                with self.subTest(group=g, variable=var):
                    echoed = self.echo[g][var]
                    if echoed[0].startswith("'"):  # a choice of words
                        self.assertEqual(kind, "word")
                        self.assertEqual(default, f"`{echoed[0]}`")
                        continue
                    integer = not any(re.search(r"[.en]", t) for t in echoed)
                    self.assertEqual(kind.split()[-1].rstrip("s"), "integer" if integer else "real")
                    if var == "nprint":
                        continue  # computed from the mesh: checked below
                    value = re.match(r"`([^`]+)`", default)
                    self.assertIsNotNone(value, f"no default in '{default}'")
                    doc_values = as_values([x.strip() for x in value.group(1).split(",")], integer)
                    if var == "iread":
                        iread_default = doc_values[0]
                    if var == "iwrite":
                        # the echo shows iwrite after its derivation: -1 becomes iread + 1
                        self.assertEqual(doc_values, [-1])
                        self.assertEqual(as_values(echoed, True), [iread_default + 1])
                    else:
                        self.assertEqual(doc_values, as_values(echoed, integer))

    def test_the_output_variables_are_echoed_when_set(self):
        section = page("parameters.md").split("### Group `io`")[1].split("\n### ")[0]
        tables = section.split("\n\n| Variable")
        self.assertEqual(len(tables), 3)
        rows = table_rows("| Variable" + tables[2])
        names = [re.fullmatch(r"`(\w+)`", r[0]).group(1) for r in rows]
        self.assertNotIn(names[0], self.echo["io"])         # unset: not echoed
        values = {"nhist": "3", "thist": "0.25", "tslice": "0.5", "xslice": "1", "yslice": "1", "zslice": "1",
                  "slice_fields": "'babs'"}
        kinds = {"nhist": "integer", "thist": "real", "tslice": "real", "xslice": "4 integers",
                 "yslice": "4 integers", "zslice": "4 integers", "slice_fields": "14 names"}
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
            io = " ".join(f"{n} = {values[n]}" for n in names)
            p = run_solver(d, "&grid mx = 1, my = 1, mz = 1 /\n&mhd /\n&io " + io + " /\n&timestp /\n&init /\n"
                           "&init_model /\n", check=False)
        echo = echoed_groups(p.stdout)["io"]
        self.assertEqual(list(echo)[4:], names)
        for (var, kind, default, _), n in zip(rows, names):
            with self.subTest(variable=n):
                self.assertEqual(echo[n][0], values[n])
                self.assertEqual(kind, kinds[n])
                self.assertEqual(len(echo[n]), int(kind.split()[0]) if kind[0].isdigit() else 1)
                self.assertIn(default, ("`0`", "none"))

    def test_the_nprint_defaults_quoted_are_those_of_the_code(self):
        row = " | ".join(next(r for r in table_rows(page("parameters.md").split("### Group `timestp`")[1])
                              if r[0] == "`nprint`"))
        quoted = re.findall(r"(\d+) for (\d+)³", page("parameters.md"))
        self.assertGreaterEqual(len(quoted), 3)
        for nprint, n in quoted:
            with self.subTest(mesh=n):
                with tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
                    p = run_solver(d, f"&grid mx={n} my={n} mz={n} /\n" + "".join(f"&{g} /\n" for g in GROUPS[1:]),
                                   check=False)
                    self.assertEqual(echoed_groups(p.stdout)["timestp"]["nprint"], [nprint])
                # the formula of the reference
                self.assertEqual(math.ceil(1 / (float(np.float32(8e-6)) * int(n) ** 3)), int(nprint))
        self.assertIn("1 / (8·10⁻⁶ `mx` `my` `mz`)", row)

    def test_the_annotated_example_sets_every_variable_and_runs(self):
        text = marked_block(page("parameters.md"), "annotated-example")
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
            p = run_solver(d, text)
            echo = echoed_groups(p.stdout)
            self.assertEqual(len(re.findall(r"^ write_snapshot: ", p.stdout, re.M)), 5)
            self.assertRegex(p.stdout, r"\ndone:[ 0-9.]{5} CPU-musec/zone-update\n$")
        assigned = set(re.findall(r"(\w+)\s*=", re.sub(r"!.*", "", text)))
        self.assertEqual(assigned, {v for g in GROUPS for v in echo[g]})


class files(unittest.TestCase):
    """The byte layout of the files chapter, and its readers in C and Fortran, on a real run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mhd-docs-")
        cls.run_dir = os.path.join(cls.tmp.name, "run")
        os.mkdir(cls.run_dir)
        # The annotated example: 32^3, five snapshots.
        run_solver(cls.run_dir, marked_block(page("parameters.md"), "annotated-example"))
        cls.case = mhdtools.open_run(cls.run_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_example_offsets(self):
        text = page("files.md")
        self.assertIn("L = 131072, a snapshot is 1048576 bytes, and `bx` of snapshot 3 starts at byte\n"
                      "(2 · 8 + 5) · 131072 = 2752512", text)
        self.assertEqual(self.case.mesh.record_bytes, 131072)
        self.assertEqual(self.case.offset("bx", 3), 2752512)
        with open(os.path.join(self.run_dir, "snapshot.dat"), "rb") as f:
            f.seek(2752512)
            raw = np.frombuffer(f.read(131072), dtype="<f4")
        self.assertTrue(np.array_equal(raw, self.case.field("bx", 3).ravel()))
        self.assertEqual(os.path.getsize(os.path.join(self.run_dir, "time.dat")), 5 * 12)

    def test_the_numpy_lines_read_the_same_field(self):
        code = marked_block(page("files.md"), "files: numpy")
        scope = {}
        cwd = os.getcwd()
        os.chdir(self.run_dir)
        try:
            exec(code, scope)
        finally:
            os.chdir(cwd)
        self.assertTrue(np.array_equal(scope["bx"], self.case.field("bx", 3)))

    def _check_reader(self, exe):
        m = self.case.mesh
        for s, f in ((1, 1), (3, 6), (5, 8), (4, 5)):
            with self.subTest(reader=os.path.basename(exe), snapshot=s, field=f):
                p = subprocess.run([exe, str(m.mx), str(m.my), str(m.mz), str(s), str(f)], cwd=self.run_dir,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                head, *values = p.stdout.split("\n")
                t, dt = re.fullmatch(r"t = +(\S+) dt = +(\S+)", head.strip()).groups()
                self.assertEqual(np.float32(float(t)), self.case.times[s - 1])
                self.assertEqual(np.float32(float(dt)), self.case.dts[s - 1])
                got = np.array([float(v) for v in values if v.strip()], dtype=np.float32)
                name = mhdtools.FIELDS[f - 1]
                self.assertTrue(np.array_equal(got, self.case.field(name, s).ravel()), name)
        # A snapshot that is not on disk is an error, not garbage.
        p = subprocess.run([exe, str(m.mx), str(m.my), str(m.mz), "6", "1"], cwd=self.run_dir,
                           capture_output=True, text=True, timeout=60)
        self.assertNotEqual(p.returncode, 0)

    def _source(self, name):
        """The reader's source, which the chapter shows in full."""
        text = page(name)
        lang = "c" if name.endswith(".c") else "fortran"
        self.assertIn(f"```{lang}\n{text}```\n", page("files.md"), f"files.md does not show {name} as it is")
        return os.path.join(DOCS, name)

    def test_the_c_reader(self):
        exe = os.path.join(self.tmp.name, "read_snapshot_c")
        subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-O2", "-o", exe,
                        self._source("read_snapshot.c")], check=True)
        self._check_reader(exe)

    def test_the_slice_reader(self):
        exe = os.path.join(self.tmp.name, "read_slice")
        subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-O2", "-o", exe,
                        self._source("read_slice.c")], check=True)
        d = os.path.join(self.tmp.name, "sliced")
        os.mkdir(d)
        text = marked_block(page("parameters.md"), "annotated-example").replace(
            "nsnap = 4      !", "nsnap = 4, tslice = 0.05, xslice = 3, zslice = 17, slice_fields = 'bz', 'rho', 'divb' !")
        run_solver(d, text)
        run = mhdtools.open_run(d)
        for plane, n, f in (("z17", 1, 1), ("z17", 5, 3), ("x3", 2, 2), ("x3", 4, 1)):
            with self.subTest(plane=plane, frame=n, field=f):
                s = mhdtools.slices.open_slices(d, plane)
                p = subprocess.run([exe, f"slice_{plane}.dat", str(n), str(f)], cwd=d, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                head, *values = p.stdout.split("\n")
                self.assertTrue(head.startswith(f"{plane[0]} = {plane[1:]}: {s.fields[f - 1]}, t = "), head)
                got = np.array([float(v) for v in values if v.strip()], dtype=np.float32)
                self.assertTrue(np.array_equal(got, np.asarray(s.plane(s.fields[f - 1])[n - 1]).ravel()))
                # a frame at a snapshot's time holds the snapshot's plane
                if s.fields[f - 1] != "divb":
                    want = np.take(run.field(s.fields[f - 1], n), int(plane[1:]) - 1, axis="zyx".index(plane[0]))
                    self.assertTrue(np.array_equal(got, want.ravel()))
        p = subprocess.run([exe, "slice_z17.dat", "6", "1"], cwd=d, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(p.returncode, 0)

    def test_the_history_columns_and_lengths(self):
        d = os.path.join(self.tmp.name, "history")
        os.mkdir(d)
        text = marked_block(page("parameters.md"), "annotated-example").replace("nsnap = 4      !", "nsnap = 4, nhist = 1 !")
        run_solver(d, text)
        with open(os.path.join(d, "history.txt"), "rb") as f:
            lines = f.read().splitlines(keepends=True)
        doc = page("files.md")
        length = int(re.search(r"the same length, (\d+) bytes with its line end", doc).group(1))
        self.assertEqual({len(line) for line in lines}, {length})
        self.assertIn("    " + lines[0].decode()[:98].rstrip(), doc)
        cols = lines[0].decode().lstrip("#").split()
        self.assertEqual((cols[7], cols[8]), ("ekin", "emag"))   # gnuplot's columns 8 and 9
        self.assertIn('using 1:8 title "ekin", "" using 1:9 title "emag"', doc)

    def test_the_fortran_reader(self):
        exe = os.path.join(self.tmp.name, "read_snapshot_f")
        subprocess.run(["gfortran", "-std=f2008", "-Wall", "-Werror", "-O2", "-J", self.tmp.name, "-o", exe,
                        self._source("read_snapshot.f90")], check=True)
        self._check_reader(exe)


def github_anchor(heading):
    """The anchor a code-hosting site gives a heading: lower case, punctuation dropped, blanks to '-'."""
    h = re.sub(r"[`*]", "", heading.strip().lower())
    h = re.sub(r"[^\w\- ]", "", h)
    return h.replace(" ", "-")


class render(unittest.TestCase):
    """Every page renders: its tables are tables, its code blocks are closed, its links and pictures
    point at files and headings that exist."""

    PAGES = sorted(f for f in os.listdir(DOCS) if f.endswith(".md"))

    def test_pages_render(self):
        self.assertIn("README.md", self.PAGES)
        for name in self.PAGES:
            with self.subTest(page=name):
                text = page(name)
                html = subprocess.run(["cmark-gfm", "-e", "table", "-e", "autolink", "--unsafe"],
                                      input=text, capture_output=True, text=True, check=True).stdout
                outside_code = re.sub(r"```.*?```", "", text, flags=re.S)
                tables = len(re.findall(r"^\|[-| :]+\|$", outside_code, re.M))
                self.assertEqual(html.count("<table>"), tables)
                self.assertNotRegex(html, r"<p>\|", "a table that did not render")
                self.assertEqual(text.count("```") % 2, 0, "an unclosed code block")
                self.assertNotIn("<pre><code", html.split("</pre>")[-1], "a code block runs to the end")

    def test_links_and_pictures_exist(self):
        anchors = {}
        for name in self.PAGES:
            anchors[name] = {github_anchor(h) for h in re.findall(r"^#+ (.*)$", page(name), re.M)}
        for name in self.PAGES:
            text = re.sub(r"```.*?```", "", page(name), flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+://", target):
                    continue
                with self.subTest(page=name, link=target):
                    path, _, anchor = target.partition("#")
                    full = os.path.normpath(os.path.join(DOCS, path)) if path else os.path.join(DOCS, name)
                    self.assertTrue(os.path.exists(full), full)
                    if anchor:
                        self.assertIn(anchor, anchors[os.path.basename(full)])
                    if full.endswith(".png"):
                        with open(full, "rb") as f:
                            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_the_cell_figure_is_drawn_by_its_script(self):
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
            out = os.path.join(d, "cell.png")
            subprocess.run([sys.executable, os.path.join(DOCS, "figures", "staggered_cell.py"), out], check=True,
                           timeout=120)
            with open(out, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class tutorial(unittest.TestCase):
    """The tutorial's own-state part runs as written, from a copy of the top of the source tree."""

    def test_run_example_builds_the_mpi_solver_where_the_build_has_it(self):
        """scripts/run-example with a cmake that records what it is asked: mhd-mpi (which the README's
        mpirun line runs) is built beside mhd exactly when the build tree has the target."""
        for with_mpi in (True, False):
            with self.subTest(mpi=with_mpi), tempfile.TemporaryDirectory(prefix="mhd-docs-") as root:
                for d in ("scripts", "example", "build", "bin"):
                    os.mkdir(os.path.join(root, d))
                shutil.copy(os.path.join(ROOT, "scripts", "run-example"), os.path.join(root, "scripts"))
                shutil.copy(os.path.join(ROOT, "example", "input.txt"), os.path.join(root, "example"))
                stubs = {
                    "scripts/setup-packages": "#!/bin/sh\nexit 0\n",
                    "build/mhd": "#!/bin/sh\necho ran >> \"$0.log\"\n",
                    "bin/cmake": "#!/bin/sh\necho \"$*\" >> \"$STUB_LOG\"\ncase \"$*\" in *'--target help'*) "
                                 "echo '... all'; echo '... mhd'; [ -n \"$STUB_MPI\" ] && echo '... mhd-mpi';; esac\n"
                                 "exit 0\n",
                }
                for name, text in stubs.items():
                    with open(os.path.join(root, name), "w") as f:
                        f.write(text)
                    os.chmod(os.path.join(root, name), 0o755)
                log = os.path.join(root, "cmake.log")
                env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ.get("PATH", ""), STUB_LOG=log,
                           STUB_MPI="1" if with_mpi else "")
                p = subprocess.run([os.path.join(root, "scripts", "run-example")], env=env, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(log) as f:
                    builds = [line.split() for line in f if "--target" in line and "help" not in line]
                self.assertEqual(len(builds), 1, builds)
                targets = builds[0][builds[0].index("--target") + 1:]
                self.assertEqual(targets, ["mhd", "mhd-mpi"] if with_mpi else ["mhd"])
                self.assertTrue(os.path.exists(os.path.join(root, "build", "mhd.log")))
        self.assertIn("build/mhd-mpi", page("../README.md"))
        self.assertIn("--target mhd-mpi", page("tutorial.md"))

    def test_the_vortex_steps_run_and_give_their_pictures(self):
        text = page("tutorial.md")
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as root:
            os.symlink(TOOLS, os.path.join(root, "tools"))
            os.mkdir(os.path.join(root, "build"))
            os.symlink(mhd_exe(), os.path.join(root, "build", "mhd"))
            with open(os.path.join(root, "make_vortex.py"), "w") as f:
                f.write(marked_block(text, "tutorial: make_vortex.py"))
            shell = re.findall(r"<!-- tutorial: shell -->\n```sh\n(.*?)\n```\n", text, re.S)
            self.assertEqual(len(shell), 3)
            # The first python3 on the PATH has no numpy: the tutorial's commands must not need it.
            nopy = os.path.join(root, "nopy")
            os.mkdir(nopy)
            with open(os.path.join(nopy, "python3"), "w") as f:
                f.write("#!/bin/sh\necho 'this python3 has no numpy' >&2\nexit 1\n")
            os.chmod(os.path.join(nopy, "python3"), 0o755)
            env = dict(os.environ, PATH=nopy + ":" + os.environ.get("PATH", ""), OMP_NUM_THREADS="2", MHD=root)
            env.pop("PYTHONPATH", None)
            for block in shell:
                p = subprocess.run(["bash", "-e", "-c", block], cwd=root, env=env, capture_output=True, text=True,
                                   timeout=240)
                self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(root, "vortex", "out.txt")) as f:
                out = f.read()
            self.assertIn(" read_snapshot:    1 time = 0.000000   snapshot.dat\n", out)
            self.assertIn(" write_snapshot:    6 time = 0.50", out)
            steps = [int(s) for s in re.findall(r"^ *(\d+) +\d+\.\d{4} ", out, re.M)]
            self.assertTrue(400 <= steps[-1] <= 460, steps[-1])  # "about 430 steps"
            for png in ("vortex-rho.png", "vortex-babs.png", "vortex-series.png", "vortex-history.png"):
                with open(os.path.join(root, png), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", png)
                self.assertTrue(os.path.exists(os.path.join(DOCS, "figures", png)), png)
            with open(os.path.join(root, "vortex-rho.gif"), "rb") as f:
                self.assertEqual(f.read(6), b"GIF89a")
            self.assertTrue(os.path.exists(os.path.join(DOCS, "figures", "vortex-rho.gif")))
            slices = mhdtools.slices.open_slices(os.path.join(root, "vortex"), "z1")
            self.assertEqual(len(slices.times), 101)          # "101 frames"
            history = mhdtools.history.read_history(os.path.join(root, "vortex"))
            self.assertEqual(list(history["it"]), list(range(len(history))))   # a row at every step
            self.assertGreaterEqual(len(history), steps[-1] + 1)

    def test_the_turbulence_steps_run_and_give_their_pictures(self):
        text = page("tutorial.md")
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as root:
            os.symlink(TOOLS, os.path.join(root, "tools"))
            os.mkdir(os.path.join(root, "build"))
            os.symlink(mhd_exe(), os.path.join(root, "build", "mhd"))
            for name in ("make_turbulence.py", "plot_turbulence.py"):
                with open(os.path.join(root, name), "w") as f:
                    f.write(marked_block(text, "tutorial: " + name))
            shell = re.findall(r"<!-- turbulence: shell -->\n```sh\n(.*?)\n```\n", text, re.S)
            self.assertEqual(len(shell), 1)
            env = dict(os.environ, OMP_NUM_THREADS="2", MHD=root)
            env.pop("PYTHONPATH", None)
            p = subprocess.run(["bash", "-e", "-c", shell[0]], cwd=root, env=env, capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(root, "turbulence", "out.txt")) as f:
                out = f.read()
            steps = [int(s) for s in re.findall(r"^ *(\d+) +\d+\.\d{4} ", out, re.M)]
            self.assertTrue(245 <= steps[-1] <= 285, steps[-1])    # "about 265 steps"
            self.assertIn(" write_snapshot:    9 time = 2.0", out)
            run = mhdtools.open_run(os.path.join(root, "turbulence"))
            h = run.history()
            for q in ("ekin", "emag"):                              # "0.05 to eight digits"
                self.assertAlmostEqual(float(h[q][0]), 0.05, places=9)
            # "fall by a factor of about 37", "to 5 % against 2.7 %", "near 0.8"
            for q in ("ekin", "emag"):
                self.assertTrue(30 < h[q][0] / h[q].iloc[-1] < 45, (q, h[q].iloc[-1]))
            first, last = (mhdtools.spectra.helicity(run.snapshot(s)) for s in (1, run.nsnap))
            self.assertAlmostEqual(first["hmag"].sum() / first["hmax"].sum(), 1.0, places=6)
            self.assertTrue(0.04 < last["hmag"].sum() / first["hmag"].sum() < 0.06)
            self.assertTrue(0.75 < last["hmag"].sum() / last["hmax"].sum() < 0.9)
            self.assertLess(float(h["divbmax"].max()), 1e-4)
            for png in ("turbulence-energies.png", "turbulence-spectra.png", "turbulence-bz.png"):
                with open(os.path.join(root, png), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", png)
                self.assertTrue(os.path.exists(os.path.join(DOCS, "figures", png)), png)



SRC = os.path.join(ROOT, "src")


def quoted_messages():
    """The messages of the errors section of parameters.md: the first cell of every table row."""
    section = page("parameters.md").split("## Errors a run can end with\n")[1]
    messages = []
    for line in section.splitlines():
        m = re.match(r"\| `([^`]+)` \|", line)
        if m:
            messages.append(m.group(1))
    return messages


def source_texts():
    """Every string literal of the solver's sources, adjacent literals joined, split at printf
    conversions and line ends: the fixed parts from which its messages are made."""
    token = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/', re.S)
    texts = set()
    for folder, _, names in os.walk(SRC):
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                code = f.read()
            run, end = [], None
            for m in token.finditer(code):
                if not m.group().startswith('"'):
                    continue
                if run and code[end:m.start()].strip():
                    texts.add("".join(run))
                    run = []
                run.append(m.group()[1:-1])
                end = m.end()
            if run:
                texts.add("".join(run))
    pieces = set()
    for t in texts:
        t = re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), t)
        # One letter alone counts only as a whole word (the field e), never as a piece of one.
        pieces.update(p for p in re.split(r"%[-+ #0-9.]*[a-z]|\n", t) if len(p) >= 2 or p.isalpha())
    return pieces


# What a message puts between the fixed texts: numbers, the reason of a system error, an argument,
# a group opening as the parameter file writes it.
VALUE = re.compile(r"-?(?:nan|inf|\d+(?:\.\d+)?(?:e[-+]?\d+)?)|\.\.\.")
REASONS = {os.strerror(n) for n in range(1, 200)}


def uncovered(message, pieces):
    """The stretches of `message` that neither the fixed texts nor values between them can make (the
    cover that leaves the fewest characters unexplained): empty when the code can produce it."""
    for reason in REASONS:
        message = message.replace(reason, "\0")
    by_start = {}
    for p in pieces:
        by_start.setdefault(p[:2], []).append(p)

    def value(gap):
        core = gap.strip(" ,:;()'\"")
        return (core == "\0" or bool(re.fullmatch(r"-[\w-]+|&\w+", core)) or
                not re.sub(r"[\s\d.,:;()\[\]+\-=*/'\"&]", "", VALUE.sub("", gap)))

    n = len(message)
    best = [(0, "")] + [None] * n  # (characters unexplained, which) for message[:i]
    for i in range(n):
        if best[i] is None:
            continue
        cost, bad = best[i]
        steps = [(i + len(p), 0, "") for p in by_start.get(message[i:i + 2], []) if message.startswith(p, i)]
        if message[i] in pieces and not re.search(r"\w", message[i - 1:i] + message[i + 1:i + 2]):
            steps.append((i + 1, 0, ""))
        steps += [(j, 0, "") for j in range(i + 1, min(n, i + 40) + 1) if value(message[i:j])]
        steps.append((i + 1, 1, message[i]))
        for j, c, b in steps:
            if best[j] is None or cost + c < best[j][0]:
                best[j] = (cost + c, bad + b)
    return best[n][1]


def listing(directory):
    """Every entry of `directory` with its kind and, for a regular file, its contents."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            out[name] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            out[name] = ("directory", None)
        elif not os.path.isfile(path):
            out[name] = ("other", None)
        else:
            with open(path, "rb") as f:
                out[name] = ("file", f.read())
    return out


def shape(message):
    """A message with its numbers and the field it names left open, for the cases whose values come
    out of the arithmetic or depend on the machine."""
    message = re.sub(r"\b(rho|px|py|pz|e|bx|by|bz) = ", "F = ", message)
    return VALUE.sub("#", message)


class errors(unittest.TestCase):
    """The errors table of parameters.md: every message is one the code can produce, and the
    examples of the refusals at start-up are, word for word, what a run in that case prints."""

    MESH = "&grid mx=8 my=6 mz=5 /\n"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mhd-docs-")
        # An earlier run: two snapshots of the built-in state on an 8 x 6 x 5 mesh.
        cls.earlier = os.path.join(cls.tmp.name, "earlier")
        os.mkdir(cls.earlier)
        run_solver(cls.earlier, cls.input("iread=0 tsnap=1e-6 nsnap=1"))
        os.remove(os.path.join(cls.earlier, "input.txt"))
        assert os.path.getsize(os.path.join(cls.earlier, "time.dat")) == 24
        cls.messages = quoted_messages()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def input(cls, io, timestp="", init="", grid=None):
        return ((grid or cls.MESH) + "&mhd /\n&io " + io + " /\n&timestp " + timestp + " /\n&init " + init +
                " /\n&init_model /\n")

    def quoted(self, start):
        found = [m for m in self.messages if m.startswith(start)]
        self.assertEqual(len(found), 1, f"the errors table should quote one message beginning '{start}'")
        return found[0]

    def test_every_quoted_message_is_made_of_the_code_s_texts(self):
        pieces = source_texts()
        self.assertGreater(len(self.messages), 40)
        for m in self.messages:
            with self.subTest(message=m):
                self.assertEqual(uncovered(m, pieces), "", "text that the code does not write")

    def test_the_examples_are_what_a_run_in_that_case_prints(self):
        def poke(name, at, value):
            def harm(d):
                with open(os.path.join(d, name), "r+b") as f:
                    f.seek(at)
                    f.write(np.float32(value).astype("<f4").tobytes())
            return harm

        def marked(name, at):
            def harm(d):
                with open(os.path.join(d, name), "r+b") as f:
                    f.seek(at)
                    f.write(np.array([np.nan, np.nan], dtype="<f4").tobytes() + b"part")
            return harm

        def fifo(name):
            def harm(d):
                os.remove(os.path.join(d, name))
                os.mkfifo(os.path.join(d, name))
            return harm

        def text_file(name, text):
            def harm(d):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            return harm

        def directory(name):
            def harm(d):
                os.remove(os.path.join(d, name))
                os.mkdir(os.path.join(d, name))
            return harm

        def grid_nml(text):
            def harm(d):
                with open(os.path.join(d, "grid.nml"), "w") as f:
                    f.write(text)
            return harm

        def lock_held(d):
            with open(os.path.join(d, "mhd.lock"), "w") as f:
                f.write("4242\n")
            held.append(open(os.path.join(d, "mhd.lock")))
            fcntl.flock(held[-1], fcntl.LOCK_EX | fcntl.LOCK_NB)

        def lock_link(d):
            os.symlink(os.path.join(self.tmp.name, "elsewhere"), os.path.join(d, "mhd.lock"))

        point = 4 * ((3 - 1) + 8 * (2 - 1) + 8 * 6 * (4 - 1))  # (3, 2, 4) of rho in snapshot 2
        endless = "iread=2 tsnap=1e-9 nsnap=1000000000"
        fresh, restart = self.input("iread=0"), self.input("iread=2")
        cases = [
            # start of the quoted message, input.txt, harm done to the earlier run, shell prefix, exact?
            ("input.txt: group &grid: bad value mx", self.input("iread=0", grid="&grid mx=0 my=6 mz=5 /\n")),
            ("input.txt: group &timestp: bad value dt", self.input("iread=0", "dt=-1")),
            ("input.txt: group &mhd: bad value nu0",
             self.MESH + "&mhd nu0 = -0.007 /\n&io iread=2 /\n&timestp /\n&init /\n&init_model /\n"),
            ("input.txt: group &io: iread = 2147483647", self.input("iread=2147483647")),
            ("input.txt: cannot open the parameter file: it is", fresh, directory("input.txt")),
            ("mhd.lock: another run", restart, lock_held),
            ("mhd.lock: cannot lock the run directory: mhd.lock is", restart, lock_link),
            ("grid.nml: this directory holds snapshots of a", self.input("iread=0", grid="&grid mx=8 my=8 mz=8 /\n")),
            ("grid.nml: this directory holds snapshots in a box",
             self.input("iread=0", grid="&grid mx=8 my=6 mz=5 sy=3 /\n")),
            ("grid.nml: cannot tell the mesh", fresh, grid_nml("no group here\n")),
            ("read_snapshot: snapshot 2: grid.nml: group &grid does not give", restart, grid_nml("&grid /\n")),
            ("read_snapshot: grid.nml holds a box", self.input("iread=2", grid="&grid mx=8 my=6 mz=5 sx=2 sz=0.5 /\n")),
            ("input.txt:2: group &mhd: the '/'",
             self.MESH + "&mhd gamma = 5/3 /\n&io iread=0 /\n&timestp /\n&init /\n&init_model /\n"),
            ("input.txt: group &timestp not found (line",
             self.MESH + "&mhd /\n&io iread=0 /\n&timestep /\n&init /\n&init_model /\n"),
            ("input.txt:2: group &grid is not closed by '/' before",
             "&grid mx=8 my=6 mz=5\n&mhd /\n&io iread=0 /\n&timestp /\n&init /\n&init_model /\n"),
            ("input.txt: group &grid: bad value sx", self.input("iread=0", grid="&grid mx=8 my=6 mz=5 sx=0 /\n")),
            ("input.txt: group &grid: bad value sz", self.input("iread=0", grid="&grid mx=8 my=6 mz=8 sz=1e-40 /\n")),
            ("input.txt: group &io: bad values tsnap", self.input("iread=0 tsnap=3e38 nsnap=10")),
            ("read_snapshot: cannot open time.dat", restart, fifo("time.dat")),
            ("read_snapshot: cannot read grid.nml", restart, directory("grid.nml")),
            ("read_snapshot: snapshot 2 of time.dat has t", restart, poke("time.dat", 12, np.nan)),
            ("read_snapshot: snapshot 2 is incomplete", restart, marked("time.dat", 12)),
            ("read_snapshot: snapshot 2 of time.dat has dt", restart, poke("time.dat", 16, np.nan)),
            ("read_snapshot: the time of snapshot 2", restart, poke("time.dat", 12, 3.4e38), "", False),
            ("grid.nml: cannot read it to check", fresh, fifo("grid.nml")),
            ("read_snapshot: snapshot 2 of snapshot.dat: rho", restart, poke("snapshot.dat", 8 * 4 * 240 + point, 0)),
            ("init_values: the initial state", self.input("iread=0", init="beta=-0.1")),
            ("input.txt: group &io: zslice(1)", self.input("iread=0 tslice=0.1 zslice=9")),
            ("input.txt: group &io: slice_fields", self.input("iread=0 tslice=0.1 zslice=1 slice_fields='eta'")),
            ("history.txt: its first line", self.input("iread=2 nhist=1"), text_file("history.txt", "notes\n")),
            ("slice_z1.dat: holds other slices", self.input("iread=2 tslice=0.1 zslice=1"),
             text_file("slice_z1.dat", "MHDSLICE and more\n")),
            ("write_snapshot: snapshot 4 would leave a hole", self.input(endless + " iwrite=4")),
            ("write_snapshot: cannot create or open snapshot.dat for snapshot 1: it is", fresh, fifo("snapshot.dat")),
            ("write_snapshot: the state is no longer finite", self.input(endless, "cdt=100"), None, "", False),
            ("standard output is closed", fresh, None, "sh -c 'exec \"$0\" >&-' "),
            ("init_grid: out of memory", self.input("iread=0", grid="&grid mx=2048 my=2048 mz=2048 /\n"), None, "",
             False),
        ]
        if os.path.exists("/dev/full"):
            cases.append(("standard output: the run's progress cannot be written", fresh, None,
                          "sh -c 'exec \"$0\" >/dev/full' "))
        held = []
        for start, text, harm, prefix, exact in (c + (None, "", True)[len(c) - 2:] for c in cases):
            want = self.quoted(start)
            with self.subTest(message=want), tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
                for name in ("snapshot.dat", "time.dat", "grid.nml"):
                    shutil.copy(os.path.join(self.earlier, name), d)
                with open(os.path.join(d, "input.txt"), "w") as f:
                    f.write(text)
                if harm:
                    harm(d)
                before = listing(d)
                p = subprocess.run((prefix or "exec ") + shlex.quote(mhd_exe()), shell=True, cwd=d, capture_output=True,
                                   text=True, env=dict(os.environ, OMP_NUM_THREADS="2"), timeout=120)
                for f in held:
                    f.close()
                held.clear()
                self.assertEqual(p.returncode, 1, p.stderr)
                if exact:
                    self.assertEqual(p.stderr, want + "\n")
                elif start.startswith("init_grid"):
                    # The room and the limit that decides it are the machine's.
                    self.assertEqual(shape(p.stderr.split(" are available (")[0]), shape(want.split(" are available (")[0]))
                else:
                    self.assertEqual(shape(p.stderr), shape(want) + "\n")
                self.assertEqual(listing(d), before, "the directory changed")

    def test_a_refused_argument_is_status_2(self):
        want = self.quoted("mhd: unexpected argument")
        arg = re.search(r"argument '([^']+)'", want).group(1)
        with tempfile.TemporaryDirectory(prefix="mhd-docs-") as d:
            p = subprocess.run([mhd_exe(), arg], cwd=d, capture_output=True, text=True, timeout=60)
            self.assertEqual((p.returncode, p.stderr, os.listdir(d)), (2, want + "\n", []))

    def test_the_lock_message_of_the_files_chapter_is_the_table_s(self):
        self.assertIn("\n    " + self.quoted("mhd.lock: another run") + "\n", page("files.md"))

if __name__ == "__main__":
    unittest.main()
