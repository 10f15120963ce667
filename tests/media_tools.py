"""Fixtures made at test time by Debian's ffmpeg command."""
import shutil
import subprocess

import pytest

FFMPEG = shutil.which("ffmpeg")


def ffmpeg(*args):
    """Run ffmpeg quietly; raise with its message when it fails."""
    if FFMPEG is None:
        pytest.skip("ffmpeg command not installed")
    cmd = [FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *map(str, args)]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s\n%s" % (" ".join(cmd), res.stderr))


def make_clip(path, *codec_args, size="64x48", rate=25, frames=30, source="testsrc2"):
    """A clip of `frames` frames from a lavfi test source, encoded with codec_args."""
    ffmpeg("-f", "lavfi", "-i", "%s=size=%s:rate=%s" % (source, size, rate),
           "-frames:v", frames, *codec_args, path)
    return path


def has_encoder(name):
    if FFMPEG is None:
        return False
    out = subprocess.run([FFMPEG, "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines() if line.startswith(" "))
