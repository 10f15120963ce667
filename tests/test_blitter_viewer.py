"""examples/viewer.py runs a few frames of an AVI file and of a movie, and quits."""
import os
import subprocess
import sys

import pytest

import pixelcore as pc
from media_tools import make_clip
from test_blitter import xconn  # noqa: F401  (the display fixture)

VIEWER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "examples", "viewer.py")


@pytest.mark.parametrize("name,module,codec", [("clip.avi", "vidreel", ("-c:v", "mjpeg")),
                                               ("clip.mp4", "filmscan", ("-c:v", "mpeg4"))])
def test_viewer_plays_and_quits(xconn, tmp_path, name, module, codec):  # noqa: F811
    pytest.importorskip(module)
    path = make_clip(str(tmp_path / name), *codec, size="64x48", frames=12)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(pc.__file__))
    res = subprocess.run([sys.executable, VIEWER, path, "--frames", "15"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    shown = [line for line in res.stdout.splitlines() if line.startswith("frame ")]
    # twelve frames, then round again from the first
    assert shown[:13] == ["frame %d" % i for i in range(12)] + ["frame 0"]
    assert len(shown) == 15


def test_viewer_reports_a_file_it_cannot_open(xconn, tmp_path):  # noqa: F811
    env = dict(os.environ, PYTHONPATH=os.path.dirname(pc.__file__))
    res = subprocess.run([sys.executable, VIEWER, str(tmp_path / "missing.avi")], env=env,
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 1
    assert "cannot open" in res.stderr
