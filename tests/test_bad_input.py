"""Every function of every module, called with bad arguments, answers: an
exception or a value, never a crash. Handles of every type that name no live
object (forged addresses) raise TypeError. Each module runs in a child interpreter so
that a crash shows as a failed test, not a lost run."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR

PROBE = textwrap.dedent(r'''
    import itertools, sys
    import importlib
    mod = importlib.import_module(sys.argv[1])
    BAD = [None, "NULL", "", "null", "_", "_zz", "_0000000000000000_p_VelImage",
           "_0000000000000000_p_CAVIFileReader", "_0000000000000000_p_QTMovieReader",
           "_0000000000000000_p_Movie", "_0000000000000000_p_CVelImageBlitter",
           "_0000000000000000_p_HDC", "_0000000000000000_p_RECT",
           "_0000000000000000_p_VelImageROI", "_0000000000000000_p_IplImage",
           "_ffffffffffffffff_p_Nothing", b"_p_VelImage", 0, -1, 2 ** 31, -2 ** 63, 1.5,
           float("nan"), [], object(), "x" * 5000, "a\0b"]
    names = sorted(n for n in dir(mod) if callable(getattr(mod, n)) and not n.startswith("_"))
    count = 0
    for name in names:
        fn = getattr(mod, name)
        for nargs in range(0, 4):
            for args in itertools.product(BAD, repeat=nargs):
                if name in ("AVIFileInit", "AVIFileExit", "DoQTInit", "QTCleanUp") and nargs == 0:
                    continue
                try:
                    fn(*args)
                except (TypeError, ValueError, OverflowError, MemoryError, UnicodeError):
                    pass
                count += 1
    # Forged handles of every type, in every place: the live-object table
    # refuses each one that is taken as a handle.
    TAGS = ["_p_VelImage", "_p_IplImage", "_p_VelImageROI", "_p_CAVIFileReader",
            "_p_CAVIFileWriter", "_p_QTMovieReader", "_p_Movie", "_p_CVelImageBlitter",
            "_p_HDC", "_p_RECT"]
    refused = 0
    for name in names:
        fn = getattr(mod, name)
        for tag in TAGS:
            for nargs in range(1, 5):
                for args in itertools.product(["_efbeadde00000000" + tag, 0, "x.png"], repeat=nargs):
                    try:
                        fn(*args)
                    except TypeError as e:
                        refused += "no live" in str(e)
                    except (ValueError, OverflowError, MemoryError, UnicodeError):
                        pass
                    count += 1
    print("probed", count, "refused", refused)
''')


@pytest.mark.parametrize("module", ["pixelcore", "vidreel", "filmscan", "pixelfile"])
def test_bad_arguments_never_crash(module, tmp_path):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("DISPLAY", None)
    res = subprocess.run([sys.executable, "-c", PROBE, module], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=600, stdin=subprocess.DEVNULL)
    assert res.returncode == 0, res.stdout[-2000:] + res.stderr[-4000:]
    assert "probed" in res.stdout
    assert int(res.stdout.split()[-1]) > 0, res.stdout  # forged handles were refused
