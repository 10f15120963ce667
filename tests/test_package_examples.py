"""The velimage examples run as they stand and do their jobs, checked against
PyAV and Pillow."""
import os
import subprocess
import sys

import av
import numpy as np
import pytest
from PIL import Image

import media_tools
from conftest import MODULE_DIR, ROOT


def run(name, *args, cwd):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    res = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *map(str, args)],
                         capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    assert res.returncode == 0, res.stderr
    return res.stdout


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clip")
    return str(media_tools.make_clip(str(folder / "clip.avi"), "-c:v", "rawvideo", "-pix_fmt", "bgr24",
                                     size="64x48", frames=60))


def frames_of(path):
    with av.open(str(path)) as c:
        return [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]


def test_every_nth_frame(tmp_path, clip):
    run("every_nth_frame.py", clip, 25, tmp_path, cwd=tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["frame00000.png", "frame00025.png", "frame00050.png"]
    ref = frames_of(clip)
    for n in (0, 25, 50):
        with Image.open(tmp_path / ("frame%05d.png" % n)) as im:
            assert np.array_equal(np.asarray(im.convert("RGB")), ref[n])


def test_thumbnails(tmp_path, clip):
    run("thumbnails.py", clip, tmp_path, cwd=tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["thumb0000.jpg", "thumb0001.jpg"]   # 2.4 s of video
    ref = frames_of(clip)
    with Image.open(tmp_path / "thumb0001.jpg") as im:
        assert im.size == (16, 12)
        got = np.asarray(im.convert("RGB")).reshape(-1, 3).mean(axis=0)
    # 16 x 12 JPEG of a busy picture: the colours' means survive, not each pixel.
    assert np.abs(got - ref[25][::4, ::4].reshape(-1, 3).mean(axis=0)).max() < 8


def test_numpy_in_out(tmp_path):
    picture = np.random.default_rng(1).integers(0, 256, (9, 11, 3), dtype=np.uint8)
    Image.fromarray(picture).save(tmp_path / "in.png")
    out = run("numpy_in_out.py", tmp_path / "in.png", tmp_path, cwd=tmp_path)
    assert "11 x 9" in out
    with Image.open(tmp_path / "mirrored.png") as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), picture[:, ::-1])
    with Image.open(tmp_path / "cut_out.png") as im:
        assert im.mode == "RGBA" and np.array_equal(np.asarray(im)[:, :, :3], picture)


def test_write_video_and_many_files_on_threads(tmp_path, clip):
    out = run("write_video.py", tmp_path / "ramp.avi", cwd=tmp_path)
    assert "60 frames, 30000/1001 fps, 320x240" in out
    ref = frames_of(tmp_path / "ramp.avi")
    assert len(ref) == 60 and abs(int(ref[30][120, 100, 0]) - 255) < 16   # the orange bar
    out = run("many_files_threads.py", clip, tmp_path / "ramp.avi", clip, cwd=tmp_path)
    means = [float(line.rsplit(" ", 1)[1]) for line in out.splitlines()]
    assert means[0] == means[2] == pytest.approx(frames_of(clip)[30].mean(), abs=0.05)
    assert means[1] == pytest.approx(ref[30].mean(), abs=0.5)


def test_examples_of_times_batches_rotation_depth_memory_and_threads(tmp_path, clip):
    ref = frames_of(clip)
    out = run("frames_by_time.py", clip, 1.03, tmp_path / "at.png", cwd=tmp_path)
    assert "60 frames" in out and "at 1.03 s: frame 25" in out
    with Image.open(tmp_path / "at.png") as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), ref[25])
    out = run("many_frames_at_once.py", clip, 4, cwd=tmp_path)
    assert "[0, 19, 39, 59] -> (4, 48, 64, 3) uint8" in out
    rotated = tmp_path / "rotated.mp4"
    media_tools.ffmpeg("-i", clip, "-c:v", "libx264", "-qp", 0, tmp_path / "plain.mp4")
    media_tools.ffmpeg("-i", tmp_path / "plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated)
    out = run("upright_video.py", rotated, tmp_path, cwd=tmp_path)
    assert "rotation 90 degrees, frames come out 48 x 64" in out and "stored pictures are 64 x 48" in out
    out = run("deep_frames.py", clip, 3, tmp_path / "f.npy", cwd=tmp_path)
    deep = np.load(tmp_path / "f.npy")
    raw = media_tools.run_ffmpeg("-i", clip, "-sws_flags", "bilinear", "-f", "rawvideo", "-pix_fmt",
                                 "rgb48le", "-", text=False)
    assert deep.dtype == np.uint16 and deep.tobytes() == np.frombuffer(raw, np.uint16).reshape(-1, 48, 64, 3)[3].tobytes()
    out = run("video_from_memory.py", clip, cwd=tmp_path)
    assert "from memory: 60 frames, 64 x 48" in out
    import zipfile
    with zipfile.ZipFile(tmp_path / "clips.zip", "w") as z:
        z.write(clip, "inner.avi")
    out = run("video_from_memory.py", tmp_path / "clips.zip", cwd=tmp_path)
    assert "inner.avi in" in out and "60 frames, 64 x 48" in out
    out = run("decoder_threads.py", clip, clip, cwd=tmp_path)
    assert len(set(out.split()[1::2])) == 1  # both videos give the same means


def test_the_readme_quick_start(tmp_path):
    """The README's first code block, run as it stands on a clip named as it names
    one: frame 10, the frame at 2.5 s and three frames in one call, against PyAV."""
    import re
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        code = re.search(r"^## Quick start\n\n```python\n(.*?)^```", f.read(), re.S | re.M).group(1)
    clip = media_tools.make_clip(str(tmp_path / "clip.avi"), "-c:v", "rawvideo", "-pix_fmt", "bgr24",
                                 frames=100)
    code += "\nimport numpy\nnumpy.save('got.npy', numpy.stack([frame, shown, *some]))\n"
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=MODULE_DIR), cwd=tmp_path, timeout=120)
    assert res.returncode == 0, res.stderr
    ref = frames_of(clip)
    assert res.stdout.split()[:2] == [str(len(ref)), "25"]
    got = np.load(tmp_path / "got.npy")
    for i, n in enumerate([10, 62, 0, 25, 50]):      # 2.5 s at 25 frames a second: frame 62 shows
        assert np.array_equal(got[i], ref[n]), n
    assert np.array_equal(np.asarray(Image.open(tmp_path / "frame.png")), ref[10])
