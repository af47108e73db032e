"""The package installed into a venv over the system's packages, without a package index, and the
commands it installs run on a solver run with the venv's python; the scripts beside the package
take the environment's python3, or the system's when that one lacks numpy."""
import os
import shutil
import stat
import subprocess
import sys
import unittest

from tests import support


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", MPLBACKEND="Agg", **extra)
    return env


class Installed(support.SmallRun):

    def sh(self, args, **kw):
        p = subprocess.run(args, capture_output=True, text=True, timeout=240, **kw)
        self.assertEqual(p.returncode, 0, f"{args}:\n{p.stdout}\n{p.stderr}")
        return p

    def test_venv_install_and_commands(self):
        venv = os.path.join(self.tmp.path, "venv")
        r = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                           capture_output=True, text=True, timeout=240, env=clean_env())
        if r.returncode != 0 and "ensurepip" in r.stdout + r.stderr:
            raise unittest.SkipTest("python3-venv is not installed: no venv with pip can be made")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A copy of the package, so that the build leaves nothing in the source tree.
        src = os.path.join(self.tmp.path, "src")
        os.makedirs(src)
        for name in ("pyproject.toml", "build_backend.py"):
            shutil.copy(os.path.join(support.TOOLS, name), src)
        shutil.copytree(os.path.join(support.TOOLS, "mhdtools"), os.path.join(src, "mhdtools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        python = os.path.join(venv, "bin", "python")
        self.sh([python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-cache-dir", src],
                env=clean_env())
        work = self.tmp.sub("work")
        env = clean_env(PATH=os.path.join(venv, "bin") + os.pathsep + os.environ.get("PATH", ""))
        where = self.sh([python, "-c", "import mhdtools; print(mhdtools.__file__)"], cwd=work, env=env).stdout.strip()
        self.assertTrue(where.startswith(os.path.join(venv, "lib")), where)
        for name in ("mhd-plot", "mhd-xdmf"):
            with open(os.path.join(venv, "bin", name)) as f:
                self.assertEqual(f.readline().strip(), "#!" + python)
        p = self.sh(["mhd-plot", "slice", self.dir, "-f", "bz", "-o", "bz"], cwd=work, env=env)
        self.assertEqual(p.stdout, "bz.png\n")
        self.assertGreater(os.path.getsize(os.path.join(work, "bz.png")), 1000)
        p = self.sh(["mhd-xdmf", self.dir], cwd=work, env=env)
        self.assertEqual(p.stdout, os.path.join(self.dir, "snapshot.xmf") + "\n")
        with open(os.path.join(self.dir, "snapshot.xmf")) as f:
            self.assertEqual(f.read().count('<Grid Name="snapshot '), 3)

    def test_a_venv_without_numpy_is_told_what_is_missing(self):
        # A venv that does not see the system's packages stands for one made from a python
        # without numpy (pyenv, a self-built one).
        venv = os.path.join(self.tmp.path, "bare")
        r = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True, timeout=240,
                           env=clean_env())
        if r.returncode != 0:
            raise unittest.SkipTest("python3-venv is not installed: no venv with pip can be made")
        src = os.path.join(self.tmp.path, "bare-src")
        shutil.copytree(support.TOOLS, src, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
        p = subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--no-build-isolation",
                            "--no-cache-dir", src], capture_output=True, text=True, timeout=240, env=clean_env())
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("mhdtools: the python that builds it", p.stdout + p.stderr)
        self.assertIn("has no numpy, matplotlib", p.stdout + p.stderr)
        self.assertIn("/usr/bin/python3 -m venv --system-site-packages", p.stdout + p.stderr)
        self.assertNotIn("bdist_wheel", p.stdout + p.stderr)

    def test_scripts_take_the_environments_python(self):
        bin_dir = self.tmp.sub("bin")
        marker = os.path.join(self.tmp.path, "used")
        fake = os.path.join(bin_dir, "python3")
        out = os.path.join(self.tmp.path, "slice.png")
        for role, body, used in (
                ("an environment's python3 with numpy", f'echo "$@" >> {marker}\nexec {sys.executable} "$@"\n', True),
                ("a python3 without numpy", f'echo "$@" >> {marker}\nexit 1\n', False)):
            with self.subTest(role):
                if os.path.exists(marker):
                    os.remove(marker)
                with open(fake, "w") as f:
                    f.write("#!/bin/sh\n" + body)
                os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
                env = clean_env(PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
                p = self.sh([os.path.join(support.TOOLS, "mhd-plot"), "slice", self.dir, "-o", out], env=env)
                self.assertEqual(p.stdout, out + "\n")
                with open(marker) as f:
                    calls = f.read().splitlines()
                # probed, and then run with the script when it can
                self.assertEqual(calls[0], "-c import numpy, matplotlib")
                self.assertEqual(len(calls) == 2 and calls[1].startswith(os.path.join(support.TOOLS, "mhd-plot")), used)
        p = self.sh([os.path.join(support.TOOLS, "mhd-xdmf"), self.dir],
                    env=clean_env(MHD_PYTHON=sys.executable, PATH="/nonexistent"))
        self.assertEqual(p.stdout, os.path.join(self.dir, "snapshot.xmf") + "\n")


if __name__ == "__main__":
    unittest.main()
