# The Python tests of the module partdet: they import the module from the
# build folder (PARTDET_BUILD_DIR, by default build/ of the project) and run
# the built programs beside it. Without the module (pybind11-dev missing)
# every test is skipped with a message naming why.

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PARTDET_BUILD_DIR", ROOT / "build")).resolve()
TEST_DATA = ROOT / "tests" / "data"
SHARED_DATA = ROOT.parent / "shared" / "data"
PARTDET = BUILD / "partdet"

sys.path.insert(0, str(BUILD / "python"))
try:
    import partdet  # noqa: F401
    MISSING = None
    # An installed copy elsewhere is not the build under test.
    if pathlib.Path(partdet.__file__).resolve().parent != BUILD / "python" / "partdet":
        MISSING = "the Python module partdet was not built in %s (only %s is installed)" % (BUILD, partdet.__file__)
except ImportError as e:
    MISSING = "the Python module partdet was not built in %s (%s); install pybind11-dev and build again" % (
        BUILD, e)


def built_module():
    """The module of the build under test; without it the calling test file is skipped, saying why."""
    if MISSING is not None:
        pytest.skip(MISSING, allow_module_level=True)
    return partdet


def run_partdet(folder, mode, threads=1):
    """`partdet MODE` in the folder; (status, stdout, stderr)."""
    env = dict(os.environ, PARTDET_THREADS=str(threads))
    done = subprocess.run([str(PARTDET), str(mode)], cwd=str(folder), env=env, capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr
