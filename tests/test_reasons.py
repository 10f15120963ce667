"""Why a call failed: every module's last_error() and last_errno() after real
failures (a missing file, a folder, a file its reader may not read, a text
file, a video without a video stream or with an unknown codec, a truncated
file, a full device, a size the compressor refuses, no terminal for the
dialog), and the exception the velimage package raises for each.

Reasons are recorded by the layer that knows them. Where no layer of this build
records one, the case is skipped and says so; the package's exception is
checked all the same."""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import filmscan
import media_tools
import pixelcore
import pixelfile
import velimage
import vidreel

from conftest import MODULE_DIR


def reason(module):
    """(text, errno) of the module's last call; skips when nothing was recorded."""
    text = module.last_error()
    if text is None:
        pytest.skip("no layer of this build records why %s failed" % module.__name__)
    assert isinstance(text, str) and text
    return text, module.last_errno()


def open_avi(path):
    reader = vidreel.new_CAVIFileReader(str(path))
    got = vidreel.last_error(), vidreel.last_errno()   # before the next call clears it
    opened = vidreel.CAVIFileReader_IsOpen(reader)
    vidreel.delete_CAVIFileReader(reader)
    assert opened == 0
    return got


def open_movie(path):
    filmscan.DoQTInit()
    try:
        assert filmscan.SetupQTMovieReader(filmscan.new_QTMovieReader(), str(path)) == 0
        return filmscan.last_error(), filmscan.last_errno()
    finally:
        filmscan.QTCleanUp()


def load_image(path):
    assert pixelfile.LoadVelImage(str(path)) is None
    return pixelfile.last_error(), pixelfile.last_errno()


OPENERS = {"vidreel": (vidreel, open_avi), "filmscan": (filmscan, open_movie),
           "pixelfile": (pixelfile, load_image)}


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad")
    text = folder / "notes.avi"
    text.write_text("a text file with a video's name\n" * 30)
    audio = folder / "audio.avi"
    media_tools.ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "pcm_s16le", audio)
    # An AVI whose stream names a codec no decoder knows: MJPEG with its tags renamed.
    mjpeg = media_tools.make_clip(str(folder / "mjpeg.avi"), "-c:v", "mjpeg", frames=3)
    with open(mjpeg, "rb") as f:
        data = f.read()
    unknown = folder / "unknown_codec.avi"
    unknown.write_bytes(data.replace(b"MJPG", b"QQQQ"))
    return {"missing": folder / "missing.avi", "folder": folder, "text": text,
            "audio": audio, "unknown codec": unknown}


# (file, expected errno, words the reason must hold, modules it applies to)
OPEN_CASES = [
    ("missing", errno.ENOENT, "", ("vidreel", "filmscan", "pixelfile")),
    ("folder", errno.EISDIR, "", ("vidreel", "filmscan", "pixelfile")),
    ("text", 0, "not a", ("vidreel", "filmscan", "pixelfile")),
    ("audio", 0, "no video stream", ("vidreel", "filmscan")),
    ("unknown codec", 0, "codec not supported", ("vidreel", "filmscan")),
]


@pytest.mark.parametrize("module_name", ["vidreel", "filmscan", "pixelfile"])
@pytest.mark.parametrize("case,num,words,modules", OPEN_CASES, ids=[c[0] for c in OPEN_CASES])
def test_why_a_file_did_not_open(bad_files, module_name, case, num, words, modules):
    if module_name not in modules:
        pytest.skip("%s reads pictures, not videos" % module_name)
    module, opener = OPENERS[module_name]
    path = bad_files[case]
    text, got = opener(path)
    if text is None:
        reason(module)
    assert got == num, text
    assert words.lower() in text.lower(), text
    if num:
        assert text.endswith("(errno %d)" % num)
    open_package = velimage.read_image if module_name == "pixelfile" else velimage.open_video
    kind = {"vidreel": "avi", "filmscan": "movie"}.get(module_name)
    exception = {errno.ENOENT: FileNotFoundError, errno.EISDIR: IsADirectoryError}.get(num, ValueError)
    with pytest.raises(exception):
        open_package(path, kind=kind) if kind else open_package(path)


def test_a_success_clears_the_reason(tmp_path):
    assert pixelfile.LoadVelImage(str(tmp_path / "missing.png")) is None
    assert pixelfile.last_error() is not None
    image = pixelcore.CreateVelImage(4, 4)
    assert pixelfile.SaveVelImage(str(tmp_path / "ok.png"), image) == 1
    assert pixelfile.last_error() is None and pixelfile.last_errno() == 0
    pixelcore.DisposeVelImage(image)


CHILD = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
import pixelfile, vidreel
r = vidreel.new_CAVIFileReader(sys.argv[2])
avi = [vidreel.last_error(), vidreel.last_errno()]
pixelfile.LoadVelImage(sys.argv[2])
print(json.dumps({"vidreel": avi, "pixelfile": [pixelfile.last_error(), pixelfile.last_errno()]}))
'''


def test_permission_denied_for_a_user_who_may_not_read():
    """A file of mode 000: root reads everything, so the reader runs as nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run a reader as another user")
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "secret.avi")
        media_tools.make_clip(path, "-c:v", "mjpeg", frames=2)
        os.chmod(path, 0)
        try:
            res = subprocess.run([sys.executable, "-c", CHILD, MODULE_DIR, path], user="nobody",
                                 capture_output=True, text=True, timeout=60)
        except PermissionError:
            pytest.skip("nobody may not run this interpreter (a private venv)")
        if "ModuleNotFoundError" in res.stderr:
            pytest.skip("the build folder is not readable by nobody")
        assert res.returncode == 0, res.stderr
        got = json.loads(res.stdout)
        assert got["pixelfile"][1] == errno.EACCES, got
        if got["vidreel"][0] is not None:
            assert got["vidreel"][1] == errno.EACCES, got
        code = "import velimage, sys\ntry:\n    velimage.open_video(sys.argv[1])\nexcept PermissionError:\n    print('PermissionError')\n"
        res = subprocess.run([sys.executable, "-c", code, path], user="nobody", capture_output=True,
                             text=True, timeout=60, env=dict(os.environ, PYTHONPATH=MODULE_DIR))
        assert res.stdout.strip() == "PermissionError", res.stdout + res.stderr
    finally:
        shutil.rmtree(folder)


def test_a_full_device(tmp_path):
    """Writes through a name that leads to /dev/full fail with ENOSPC."""
    full_png = tmp_path / "full.png"
    full_png.symlink_to("/dev/full")
    image = pixelcore.CreateVelImage(16, 16)
    assert pixelfile.SaveVelImage(str(full_png), image) == 0
    text, num = pixelfile.last_error(), pixelfile.last_errno()
    pixelcore.DisposeVelImage(image)
    assert num == errno.ENOSPC and "no space left" in text.lower(), text
    with pytest.raises(OSError) as e:
        velimage.write_image(full_png, np.zeros((16, 16, 3), np.uint8))
    assert e.value.errno == errno.ENOSPC

    full_avi = tmp_path / "full.avi"
    full_avi.symlink_to("/dev/full")
    with pytest.raises((OSError, ValueError)) as e:
        with velimage.VideoWriter(full_avi, 25, fourcc="DIB ") as out:
            for _ in range(3):
                out.write(np.zeros((16, 16, 3), np.uint8))
    # The writer's own reason travels in the exception (closing the writer
    # clears the module's record).
    assert isinstance(e.value, OSError) and e.value.errno == errno.ENOSPC, e.value
    assert "no space left" in str(e.value).lower(), e.value


# Files cut after 60 % of their bytes, as a copy or download stopped midway:
# (name, ffmpeg arguments). Each container keeps its index where its writer puts
# it: an MP4 with +faststart and a Matroska file before the frames, an AVI after.
TRUNCATED = [
    ("front_index.mp4", ["-movflags", "+faststart"]),
    ("end_index.avi", []),
    ("cues.mkv", []),
]


@pytest.mark.parametrize("name,args", TRUNCATED, ids=[t[0] for t in TRUNCATED])
def test_a_truncated_file_opens_with_the_frames_that_are_there(tmp_path, name, args):
    whole = media_tools.make_clip(str(tmp_path / ("whole_" + name)), "-c:v", "mpeg4", *args, frames=30)
    cut = tmp_path / name
    with open(whole, "rb") as f:
        data = f.read()
    cut.write_bytes(data[:len(data) * 6 // 10])
    reader = vidreel.new_CAVIFileReader(str(cut))
    text = vidreel.last_error()   # the open succeeded and says what is missing
    frames = vidreel.CAVIFileReader_Frames(reader)
    last = pixelcore.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(reader, frames - 1))
    vidreel.delete_CAVIFileReader(reader)
    assert 0 < frames < 30
    assert text == "%s is truncated: frames from %d on are missing" % (cut, frames)
    # The package opens it too, warns with the reason and reads every frame there.
    with pytest.warns(velimage.VideoWarning, match="frames from %d on are missing" % frames):
        video = velimage.open_video(cut, order="bgr")
    with video:
        assert len(video) == frames and video.warning == text
        assert video[-1].tobytes() == np.frombuffer(last, np.uint8).reshape(
            video.size[1], -1)[:, :3 * video.size[0]].tobytes()
    # Whole, the same file opens without a word.
    reader = vidreel.new_CAVIFileReader(whole)
    assert vidreel.last_error() is None and vidreel.CAVIFileReader_Frames(reader) == 30
    vidreel.delete_CAVIFileReader(reader)


def test_a_file_cut_before_its_index_does_not_open(tmp_path):
    """An MP4 that keeps its index at the end, cut before it: no frame is known."""
    whole = media_tools.make_clip(str(tmp_path / "whole.mp4"), "-c:v", "mpeg4", frames=30)
    cut = tmp_path / "cut.mp4"
    with open(whole, "rb") as f:
        data = f.read()
    cut.write_bytes(data[:len(data) * 6 // 10])
    text, num = open_avi(cut)
    assert text == "%s is truncated: it stops before the index of its frames" % cut and num == 0
    with pytest.raises(ValueError, match="truncated"):
        velimage.open_video(cut)


def test_a_size_the_compressor_refuses(tmp_path):
    """Cinepak takes sizes in multiples of 4 only."""
    if not media_tools.has_encoder("cinepak"):
        pytest.skip("no cinepak encoder")
    path = tmp_path / "odd.avi"
    with pytest.raises(ValueError) as e:
        with velimage.VideoWriter(path, 25, fourcc="CVID") as out:
            out.write(np.zeros((30, 30, 3), np.uint8))
    assert not path.exists()
    assert "30" in str(e.value), e.value


def test_the_dialog_without_a_terminal(tmp_path):
    code = ("import sys, vidreel\n"
            "w = vidreel.new_CAVIFileWriter(sys.argv[1], 8, 8, 25.0, -1)\n"
            "print(repr(vidreel.last_error()), vidreel.last_errno())\n"
            "vidreel.delete_CAVIFileWriter(w)\n")
    res = subprocess.run([sys.executable, "-c", code, str(tmp_path / "asked.avi")],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         start_new_session=True, timeout=60, env=dict(os.environ, PYTHONPATH=MODULE_DIR))
    assert res.returncode == 0, res.stderr
    text, num = res.stdout.rsplit(" ", 1)
    if text == "None":
        pytest.skip("no layer of this build records why the dialog failed")
    assert "terminal" in text, text
