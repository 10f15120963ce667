"""The main job, run as a user runs it, and the per-module examples."""
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT
from media_tools import ffmpeg, make_clip
from real_files import REAL_FILES, real_file

EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)
from velimage._sevenseg import read_number  # noqa: E402

Image = pytest.importorskip("PIL.Image")


def run(script, *args, cwd=None):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("DISPLAY", None)  # the demo would open its viewer
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *map(str, args)],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=300)


def sheet_numbers(path):
    """(label, counter in the thumbnail) of every cell, read from the PNG with Pillow."""
    import demo
    img = Image.open(path).convert("RGB")
    px = img.load()

    def white(x, y):
        r, g, b = px[x, y]
        return min(r, g, b) > 160

    tw, th = demo.CLIP_SIZE[0] // 2, demo.CLIP_SIZE[1] // 2  # 320 wide: every 2nd pixel
    cells = []
    for k in range(demo.SHEET_COLUMNS * demo.SHEET_ROWS):
        x0 = 8 + (k % demo.SHEET_COLUMNS) * (tw + 8)
        y0 = 8 + (k // demo.SHEET_COLUMNS) * (th + demo.LABEL_HEIGHT + 8)
        label = read_number(white, x0, y0 + th + 4, demo.LABEL_SCALE)
        cx, cy = demo.COUNTER_AT
        counter = read_number(white, x0 + cx // 2, y0 + cy // 2, demo.COUNTER_SCALE // 2)
        corner = px[x0 + tw - 2, y0 + th - 2]  # background, blue-dominant
        cells.append((label, counter, corner))
    return cells


def test_demo_without_arguments_leaves_an_upright_contact_sheet(tmp_path):
    out = tmp_path / "out"
    res = run("demo.py", "--out", out, "--no-view", cwd=tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    for text in ("vidreel", "filmscan", "frames per second", "320 x 240", "75",
                 "returned to exactly the frames QTMR_next passed: yes",
                 "identical to the source: yes", "contact_sheet.png"):
        assert text in res.stdout
    assert sorted(os.listdir(tmp_path)) == ["out"]  # nothing written elsewhere
    cells = sheet_numbers(out / "contact_sheet.png")
    labels = [c[0] for c in cells]
    assert labels == sorted(labels) and labels[0] == 0 and labels[-1] == 74
    assert [c[1] for c in cells] == labels  # each thumbnail shows the frame it names
    for _, _, (r, g, b) in cells:
        assert b > r + 40  # blue stays blue: no red/blue exchange


@pytest.mark.parametrize("ext,codec", [(".avi", ["-c:v", "mpeg4", "-bf", "2"]),
                                       (".mov", ["-c:v", "libx264", "-pix_fmt", "yuv420p"]),
                                       (".mp4", ["-c:v", "mjpeg"])])
def test_demo_on_outside_videos(tmp_path, ext, codec):
    clip = make_clip(str(tmp_path / ("clip" + ext)), *codec, size="160x120", frames=40)
    res = run("demo.py", clip, "--out", tmp_path / "out", "--no-view")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "160 x 120" in res.stdout and "40" in res.stdout
    assert "returned to exactly the frames QTMR_next passed: yes" in res.stdout
    assert (tmp_path / "out" / "contact_sheet.png").exists()


def table_row(stdout, name):
    """The vidreel column of a row of the demo's table."""
    for line in stdout.splitlines():
        words = line.split()
        if words[:1] == [name]:
            return words[1] if len(words) > 1 else ""
    raise AssertionError("no %s row in:\n%s" % (name, stdout))


# One file of every kind in the corpus (the 720p and 795-frame ones are left to
# tests/test_corpus.py), with the codec the demo must name.
DEMO_FILES = {"mov": "avc1", "mp4": "avc1", "3gp": "s263", "mkv": "unknown", "webm": "unknown",
              "ogv": "unknown",
              "flv": "unknown", "asf": "unknown", "rmvb": "unknown", "avif_sequence": "av01",
              "apng": "unknown", "tree": "cvid", "megamind_bugy": "xvid", "realshort": "avc1",
              "press": "unknown"}


@pytest.mark.parametrize("entry", [e for e in REAL_FILES if e[0] in DEMO_FILES],
                         ids=lambda e: e[0])
def test_demo_runs_clean_on_real_files(tmp_path, entry):
    res = run("demo.py", real_file(entry), "--out", tmp_path / "out", "--no-view")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "returned to exactly the frames QTMR_next passed: yes" in res.stdout
    assert "identical to the source: yes" in res.stdout
    assert table_row(res.stdout, "codec") == DEMO_FILES[entry[0]]
    assert (tmp_path / "out" / "contact_sheet.png").exists()


@pytest.mark.parametrize("ext", [".mov", ".mp4"])
def test_demo_names_the_video_codec_of_a_movie_whose_sound_comes_first(tmp_path, ext):
    clip = str(tmp_path / ("sound_first" + ext))
    ffmpeg("-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
           "testsrc2=size=64x48:rate=30", "-map", "0:a", "-map", "1:v", "-t", 1,
           "-c:a", "aac", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip)
    res = run("demo.py", clip, "--out", tmp_path / "out", "--no-view")
    assert res.returncode == 0, res.stdout + res.stderr
    assert table_row(res.stdout, "codec") == "avc1"


@pytest.mark.parametrize("name,content", [("notes.txt", "hello\n" * 50), ("missing.avi", None)])
def test_demo_on_a_file_it_cannot_read(tmp_path, name, content):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    res = run("demo.py", path, "--out", tmp_path / "out", "--no-view")
    assert res.returncode != 0
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and "cannot read" in lines[0], res.stderr
    assert "Traceback" not in res.stdout + res.stderr


@pytest.mark.parametrize("script", ["pixelcore_example.py", "vidreel_example.py",
                                    "filmscan_example.py", "pixelfile_example.py"])
def test_module_examples_run_as_they_stand(tmp_path, script):
    res = run(script, cwd=tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.strip()


def test_filmscan_example_on_a_movie(tmp_path):
    clip = make_clip(str(tmp_path / "clip.mov"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                     frames=50)
    res = run("filmscan_example.py", clip)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "64 x 48, 2000 ms, 49 frame steps" in res.stdout
    assert "at 1000 ms" in res.stdout
