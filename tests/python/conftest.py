"""Sessions shared by the tests of one module: the GPU through the plug-in, and the CPU twin."""
import pytest

import orx_taau


@pytest.fixture(scope="module")
def gpu():
    return orx_taau.Session()


@pytest.fixture(scope="module")
def cpu():
    return orx_taau.Session(reference=True)
