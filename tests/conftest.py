"""Shared test set-up: the built modules come from VEL_MODULE_DIR (default build/python)."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.abspath(os.environ.get("VEL_MODULE_DIR", os.path.join(ROOT, "build", "python")))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def movie_services():
    """filmscan's movie toolbox, started for the tests of one module."""
    import filmscan
    assert filmscan.DoQTInit() == 1
    yield
    filmscan.QTCleanUp()


@pytest.fixture(scope="module")
def services():
    """vidreel's AVI library and filmscan's movie toolbox, started for the tests of one module."""
    import filmscan
    import vidreel
    vidreel.AVIFileInit()
    assert filmscan.DoQTInit() == 1
    yield
    filmscan.QTCleanUp()
    vidreel.AVIFileExit()
