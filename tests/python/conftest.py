"""Sessions shared by the tests of one module: the GPU through the plug-in, and the CPU twin; and
the build's test-only helpers (build/<preset>/tests/python, beside the package's build/<preset>/python)
on the import path."""
import pathlib
import sys

import pytest

import orx_taau

sys.path.insert(0, str(pathlib.Path(orx_taau.__file__).resolve().parents[2] / "tests" / "python"))


@pytest.fixture(scope="module")
def gpu():
    return orx_taau.Session()


@pytest.fixture(scope="module")
def cpu():
    return orx_taau.Session(reference=True)
