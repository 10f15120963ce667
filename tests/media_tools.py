"""Fixtures made at test time by Debian's ffmpeg command, ffmpeg's own decode
as the reference, and a frame image's pixels to hold against it."""
import shutil
import subprocess

import numpy as np
import pytest

FFMPEG = shutil.which("ffmpeg")


def run_ffmpeg(*args, text=True):
    """ffmpeg's standard output; skips without the command, raises with its message when it fails."""
    if FFMPEG is None:
        pytest.skip("ffmpeg command not installed")
    cmd = [FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", *map(str, args)]
    res = subprocess.run(cmd, capture_output=True, text=text)
    if res.returncode != 0:
        message = res.stderr if text else res.stderr.decode(errors="replace")
        raise RuntimeError("ffmpeg failed: %s\n%s" % (" ".join(cmd), message))
    return res.stdout


def ffmpeg(*args):
    """Run ffmpeg quietly, overwriting its output; raise with its message when it fails."""
    run_ffmpeg("-y", *args)


def bgr24_frames(source, width, height, *args, input_args=()):
    """ffmpeg's decode of every frame of source as frames x height x width x 3 (BGR);
    input_args go before the input, args before the output."""
    out = run_ffmpeg(*input_args, "-i", source, *args, "-f", "rawvideo", "-pix_fmt", "bgr24", "-",
                     text=False)
    return np.frombuffer(out, np.uint8).reshape(-1, height, width, 3)


def framemd5(path, *args, decoder=()):
    """ffmpeg's framemd5 rows (stream, dts, pts, duration, size, md5) of the file's first
    video stream, every picture in decode output order; args go before the output,
    decoder (such as "-c:v", "hevc") before the input."""
    out = run_ffmpeg(*decoder, "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", *args,
                     "-f", "framemd5", "-")
    return [[field.strip() for field in line.split(",")] for line in out.splitlines()
            if line and not line.startswith("#")]


def pixels(image):
    """A frame image's pixels as rows x width x channels (uint8, a copy), without row padding."""
    import pixelcore
    width, height = pixelcore.VelImage_width_get(image), pixelcore.VelImage_height_get(image)
    step, channels = pixelcore.VelImage_widthStep_get(image), pixelcore.VelImage_nChannels_get(image)
    raw = np.frombuffer(pixelcore.VelImage2pystring(image), np.uint8)
    rows = raw[:height * step].reshape(height, step)[:, :width * channels]
    return rows.reshape(height, width, channels).copy()


def moving_source(size="64x48", rate=25):
    """lavfi's testsrc2 scrolled a little every frame, and not symmetrically, so
    any slip, flip or swap of frames or pixels shows."""
    return "testsrc2=size=%s:rate=%s,scroll=h=0.013:v=0.021" % (size, rate)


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
