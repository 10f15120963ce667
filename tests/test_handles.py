"""Handles are checked: a released, forged or other-type handle raises
TypeError "Type error. Expected <tag>: no live <type> at <address>" in every
module, a reader's frame image cannot be disposed, and a pixel view keeps the
pixels it shows alive past the dispose of its image or the delete of its
reader. Fixtures come from Debian's ffmpeg command."""
import gc
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import filmscan
import pixelcore as pc
import pixelfile
import vidreel
from conftest import MODULE_DIR
from media_tools import make_clip

FORGED = "_efbeadde00000000"


pytestmark = pytest.mark.usefixtures("services")


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    d = tmp_path_factory.mktemp("handles")
    return {"avi": make_clip(str(d / "c.avi"), "-c:v", "mjpeg", frames=20),
            "mov": make_clip(str(d / "c.mov"), "-c:v", "mjpeg", frames=20),
            "png": str(d / "out.png")}


def movie_reader(clips):
    r = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(r, clips["mov"]) == 1
    return r


def retag(handle, tag):
    return handle[:17] + tag


# One row per handle type: make it, use it, release it.
KINDS = {
    "image": (lambda c: pc.CreateVelImage(8, 6), pc.VelImage_width_get, pc.DisposeVelImage),
    "IplImage": (lambda c: pc.VelImage2IplImage(pc.CreateVelImage(8, 6)), pc.VelImage_width_get,
                 pc.DisposeVelImage),
    "record": (lambda c: pc.new_VelImage(), pc.VelImage_nSize_get, pc.delete_VelImage),
    "ROI": (lambda c: pc.new_VelImageROI(), pc.VelImageROI_width_get, pc.delete_VelImageROI),
    "blitter": (lambda c: pc.new_CVelImageBlitter(),
                lambda b: pc.CVelImageBlitter_SetImage(b, None), pc.delete_CVelImageBlitter),
    "rectangle": (lambda c: pc.new_RECT(0, 0, 4, 4),
                  lambda r: pc.CVelImageBlitter_Blit(None, None, None, r), pc.delete_RECT),
    "AVI reader": (lambda c: vidreel.new_CAVIFileReader(c["avi"]), vidreel.CAVIFileReader_Width,
                   vidreel.delete_CAVIFileReader),
    "AVI writer": (lambda c: vidreel.new_CAVIFileWriter(c["png"] + ".avi", 8, 6, 25.0, 0),
                   lambda w: vidreel.CAVIFileWriter_AppendFrame(w, None),
                   vidreel.delete_CAVIFileWriter),
    "movie reader": (movie_reader, filmscan.QTMR_next, filmscan.DisposeQTMovieReader),
    "bare movie reader": (lambda c: filmscan.new_QTMovieReader(),
                          filmscan.QTMovieReader_width_get, filmscan.delete_QTMovieReader),
}


def tag_of(handle):
    return handle[17:]


@pytest.mark.parametrize("kind", KINDS)
def test_misuse_of_every_handle_type_raises(kind, clips):
    make, use, release = KINDS[kind]
    handle = make(clips)
    tag = tag_of(handle)
    expected = "_p_VelImage" if tag == "_p_IplImage" else tag
    forged = FORGED + tag
    dead = "Type error. Expected %s: no live" % expected
    # The blitter's dispatcher tries its forms without raising: a dead rectangle
    # fits none of them.
    use_error = "No matching function" if kind == "rectangle" else dead
    # forged address: use and release
    for fn, error in ((use, use_error), (release, dead)):
        with pytest.raises(TypeError, match=error):
            fn(forged)
    # wrong type: a live object under another type's tag
    other = "_p_VelImageROI" if tag != "_p_VelImageROI" else "_p_CVelImageBlitter"
    with pytest.raises(TypeError, match="Expected %s: no live" % other):
        KINDS["ROI" if other == "_p_VelImageROI" else "blitter"][1](retag(handle, other))
    use(handle)
    release(handle)
    # use after release, and release twice
    for fn, error in ((use, use_error), (release, dead)):
        with pytest.raises(TypeError, match=error):
            fn(handle)


def test_a_movie_cell_dies_with_its_reader(clips):
    r = movie_reader(clips)
    cell = filmscan.QTMovieReader_qtMovie_get(r)
    assert filmscan.GetMovieFrameCount(cell) == 19
    with pytest.raises(TypeError, match="Expected _p_Movie: no live"):
        filmscan.GetMovieFrameCount(FORGED + "_p_Movie")
    with pytest.raises(TypeError, match="Expected _p_QTMovieReader: no live"):
        filmscan.QTMR_next(cell.replace("_p_Movie", "_p_QTMovieReader"))
    filmscan.DisposeQTMovieReader(r)
    with pytest.raises(TypeError, match="Expected _p_Movie: no live"):
        filmscan.GetMovieFrameCount(cell)


def test_a_failed_setup_leaves_a_dead_handle(clips, capfd):
    r = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(r, clips["png"] + ".missing") == 0
    for fn in (filmscan.delete_QTMovieReader, filmscan.DisposeQTMovieReader, filmscan.QTMR_next):
        with pytest.raises(TypeError, match="Expected _p_QTMovieReader: no live"):
            fn(r)


@pytest.mark.parametrize("reader_kind", ["avi", "mov"])
def test_a_frame_image_cannot_be_disposed_and_dies_with_its_reader(clips, reader_kind):
    if reader_kind == "avi":
        r = vidreel.new_CAVIFileReader(clips["avi"])
        frame = vidreel.CAVIFileReader_GetFrameN(r, 0)
        step, delete = (lambda: vidreel.CAVIFileReader_GetFrameN(r, 5)), vidreel.delete_CAVIFileReader
    else:
        r = movie_reader(clips)
        frame = filmscan.QTMovieReader_vimg_get(r)
        step, delete = (lambda: filmscan.QTMR_next(r)), filmscan.DisposeQTMovieReader
    for dispose in (pc.DisposeVelImage, pc.delete_VelImage,
                    lambda f: pc.DisposeVelImage(f, pc.VELIMAGE_DATA)):
        with pytest.raises(TypeError, match="Expected _p_VelImage: .* belongs to its reader"):
            dispose(frame)
    step()  # the reader keeps working
    assert pc.VelImage_width_get(frame) == 64
    assert pixelfile.SaveVelImage(clips["png"], frame) == 1
    delete(r)
    with pytest.raises(TypeError, match="Expected _p_VelImage: no live"):
        pc.VelImage_width_get(frame)


def test_a_view_shares_memory_and_outlives_the_dispose():
    image = pc.CreateVelImage(5, 3)
    view = pc.VelImage2memoryview(image)
    assert (view.shape, view.strides, view.format, view.readonly) == ((3, 5, 3), (16, 3, 1), "B", False)
    a = np.asarray(view)
    assert np.shares_memory(a, np.asarray(pc.VelImage2memoryview(image)))
    a[2, 4] = (1, 2, 3)
    assert pc.VelImage2pystring(image)[32 + 12:32 + 15] == b"\x01\x02\x03"
    pc.DisposeVelImage(image)
    with pytest.raises(TypeError, match="no live"):
        pc.VelImage2memoryview(image)
    a[0, 0] = 7  # the pixels stay until the last view goes
    assert a[0, 0].tolist() == [7, 7, 7]
    del a, view
    gc.collect()


def test_a_partial_dispose_keeps_viewed_pixels():
    image = pc.CreateVelImage(4, 4, pc.VELIMAGE_GRAY8)
    pc.pystring2VelImage(image, np.arange(16, dtype=np.uint8))
    a = np.asarray(pc.VelImage2memoryview(image))
    pc.DisposeVelImage(image, pc.VELIMAGE_DATA)
    assert pc.VelImage2pystring(image) == b""
    assert a.ravel().tolist() == list(range(16))
    pc.DisposeVelImage(image)
    assert a[3, 3] == 15


@pytest.mark.parametrize("depth, fmt, itemsize", [
    (pc.VELIMAGE_DEPTH_8U, "B", 1), (pc.VELIMAGE_DEPTH_8S, "b", 1), (pc.VELIMAGE_DEPTH_16U, "H", 2),
    (pc.VELIMAGE_DEPTH_16S, "h", 2), (pc.VELIMAGE_DEPTH_32S, "i", 4), (pc.VELIMAGE_DEPTH_32F, "f", 4),
    (64, "d", 8)])
def test_view_formats_follow_the_depth(depth, fmt, itemsize):
    image = pc.CreateVelImage(3, 2, 2, depth, 0, 8)
    view = pc.VelImage2memoryview(image)
    step = pc.VelImage_widthStep_get(image)
    assert (view.format, view.shape, view.strides) == (fmt, (2, 3, 2), (step, 2 * itemsize, itemsize))
    pc.DisposeVelImage(image)


def test_views_refuse_what_has_no_buffer_form():
    header = pc.CreateVelImage(4, 4, pc.VELIMAGE_BGR24, 8, 0, 4, 0)
    with pytest.raises(ValueError, match="no pixels"):
        pc.VelImage2memoryview(header)
    pc.DisposeVelImage(header)
    one_bit = pc.CreateVelImage(8, 2, 1, pc.VELIMAGE_DEPTH_1U)
    with pytest.raises(ValueError, match="no buffer form"):
        pc.VelImage2memoryview(one_bit)
    pc.DisposeVelImage(one_bit)


@pytest.mark.parametrize("reader_kind", ["avi", "mov"])
def test_a_frame_view_follows_the_frames_and_outlives_its_reader(clips, reader_kind):
    if reader_kind == "avi":
        r = vidreel.new_CAVIFileReader(clips["avi"])
        frame = vidreel.CAVIFileReader_GetFrameN(r, 0)
        goto, delete = (lambda n: vidreel.CAVIFileReader_GetFrameN(r, n)), vidreel.delete_CAVIFileReader
    else:
        r = movie_reader(clips)
        frame = filmscan.QTMovieReader_vimg_get(r)
        goto, delete = (lambda n: filmscan.QTMR_goto(r, n * 40)), filmscan.DisposeQTMovieReader
    view = np.asarray(pc.VelImage2memoryview(frame))
    for n in (7, 3):
        goto(n)
        rows = np.frombuffer(pc.VelImage2pystring(frame), np.uint8).reshape(48, -1)[:, :64 * 3]
        assert np.array_equal(view.reshape(48, -1), rows)
    kept = view.copy()
    delete(r)
    with pytest.raises(TypeError, match="no live"):
        pc.VelImage_width_get(frame)
    assert np.array_equal(view, kept)  # the reader's memory lives on with the view
    del view
    gc.collect()


def test_pystring2VelImage_takes_buffers():
    image = pc.CreateVelImage(3, 2, pc.VELIMAGE_GRAY8)
    data = np.arange(8, dtype=np.uint8)
    for source in (data, data.tobytes(), bytearray(data.tobytes()), memoryview(data)):
        pc.pystring2VelImage(image, source)
        assert pc.VelImage2pystring(image) == data.tobytes()
    with pytest.raises((BufferError, ValueError), match="contiguous"):
        pc.pystring2VelImage(image, np.arange(16, dtype=np.uint8)[::2])
    pc.DisposeVelImage(image)


@pytest.mark.parametrize("kind", KINDS)
def test_release_during_another_threads_calls(kind, clips):
    """The handle dies at once; a running call ends on live memory; the
    thread's next call raises, never crashes."""
    make, use, release = KINDS[kind]
    for _ in range(5):
        handle = make(clips)
        started = threading.Event()
        errors = []

        def calls():
            started.set()
            try:
                for _ in range(1000000):
                    use(handle)
            except TypeError as e:
                errors.append(str(e))

        t = threading.Thread(target=calls)
        t.start()
        started.wait()
        release(handle)
        t.join()
        assert len(errors) == 1 and ("no live" in errors[0] or "No matching" in errors[0])


def test_delete_during_a_decode(clips):
    r = vidreel.new_CAVIFileReader(clips["avi"])
    errors = []

    def read():
        try:
            for i in range(100000):
                vidreel.CAVIFileReader_GetFrameN(r, (i * 7) % 20)
        except TypeError as e:
            errors.append(str(e))

    t = threading.Thread(target=read)
    t.start()
    vidreel.delete_CAVIFileReader(r)
    t.join()
    assert "Expected _p_CAVIFileReader: no live" in errors[0]


def test_dispose_during_another_threads_save(clips):
    image = pc.CreateVelImage(640, 480)
    done = []

    def save():
        try:
            while True:
                pixelfile.SaveVelImage(clips["png"], image)
        except TypeError as e:
            done.append(str(e))

    t = threading.Thread(target=save)
    t.start()
    pc.DisposeVelImage(image)
    t.join()
    assert "Expected _p_VelImage: no live" in done[0]


SHARED_TABLE_PROBE = r'''
import sys
import pixelfile, vidreel  # pixelcore last: the table is the one the others made
import pixelcore as pc
image = pixelfile.LoadVelImage(sys.argv[1])
assert pc.VelImage_width_get(image) > 0
pc.DisposeVelImage(image)
try:
    pc.DisposeVelImage(image)
except TypeError as e:
    assert "no live" in str(e)
else:
    raise SystemExit("a second dispose went through")
r = vidreel.new_CAVIFileReader(sys.argv[2])
frame = vidreel.CAVIFileReader_GetFrameN(r, 3)
try:
    pc.DisposeVelImage(frame)
except TypeError as e:
    assert "belongs to its reader" in str(e)
else:
    raise SystemExit("a frame image was disposed")
vidreel.delete_CAVIFileReader(r)
print("shared")
'''


def test_one_table_whichever_module_comes_first(clips, tmp_path):
    png = str(tmp_path / "p.png")
    Image.new("RGB", (9, 7), (1, 2, 3)).save(png)
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    res = subprocess.run([sys.executable, "-c", SHARED_TABLE_PROBE, png, clips["avi"]],
                         capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0 and "shared" in res.stdout, res.stderr[-2000:]
