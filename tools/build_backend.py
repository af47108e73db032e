"""The build backend of mhdtools: setuptools' own, after a check that the python that builds the
package (with pip's --no-build-isolation, into a venv over the system's packages) has what the
tools and the build need. Without it pip ends with an error about bdist_wheel or a missing module
deep in its output; this names what is missing and how to make a venv that has it."""
import importlib.util
import os
import sys


def missing_modules():
    """The modules the tools or a build without isolation need that this python lacks."""
    need = ["setuptools"]
    # In a build with isolation pip supplies the build modules and installs the dependencies
    # afterwards; without it the venv must already have them.
    isolated = any("pip-build-env" in p for p in sys.path)
    if not isolated:
        need += ["numpy", "matplotlib"]
        try:
            import setuptools
            major, minor = (int(x) for x in setuptools.__version__.split(".")[:2])
            if (major, minor) < (70, 1):
                need.append("wheel")     # older setuptools build wheels through the wheel package
        except ImportError:
            pass
    return [m for m in need if importlib.util.find_spec(m) is None]


_missing = missing_modules()
if _missing:
    raise SystemExit(
        f"mhdtools: the python that builds it ({sys.executable}) has no {', '.join(_missing)}. Make the venv "
        f"from the system's python, which has the Debian packages (python3-numpy python3-matplotlib "
        f"python3-setuptools python3-wheel): /usr/bin/python3 -m venv --system-site-packages "
        f"{os.environ.get('VIRTUAL_ENV', 'DIR')}")

from setuptools.build_meta import *  # noqa: E402,F401,F403
