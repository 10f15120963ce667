"""velimage's reader by time, in bulk, upright, deep and from any source: frame
times against ffprobe, frames against ffmpeg's own decode, on clips Debian's
ffmpeg makes here."""
import fractions
import io
import subprocess
import threading
import zipfile

import numpy as np
import pytest

import media_tools
import velimage

KINDS = ["avi", "movie"]


def ffmpeg_frames(path, pix_fmt="rgb24", args=(), input_args=()):
    """ffmpeg's decode of every frame (as it shows them: display rotation applied),
    as a flat array of bytes."""
    out = media_tools.run_ffmpeg(*input_args, "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                 "-sws_flags", "bilinear", *args, "-f", "rawvideo", "-pix_fmt", pix_fmt,
                                 "-", text=False)
    return out


def frames_as(raw, shape, dtype=np.uint8):
    return np.frombuffer(raw, dtype).reshape((-1,) + shape)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("api")


@pytest.fixture(scope="module")
def vfr(folder):
    """30 frames at 10 fps, then 90 at 30 fps (3 s each), H.264 with B-frames."""
    path = str(folder / "vfr.mp4")
    media_tools.ffmpeg("-f", "lavfi", "-i", media_tools.moving_source("64x48", 30), "-frames:v", 120,
                       "-vf", "setpts='if(lt(N,30),N*3,90+(N-30))'", "-fps_mode", "passthrough",
                       "-video_track_timescale", 30, "-c:v", "libx264", "-g", 20, path)
    return path


@pytest.fixture(scope="module")
def gop(folder):
    """H.264 with B-frames and a keyframe every 10 frames: seeks and reordering."""
    return str(media_tools.make_clip(str(folder / "gop.mp4"), "-c:v", "libx264", "-g", 10, "-bf", 2,
                                     size="64x48", frames=60, source="testsrc2"))


def probe_times(path):
    out = media_tools.run_ffmpeg  # keeps the skip when ffmpeg is missing
    res = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=pts,pts_time,duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True)
    rows = [line.split(",") for line in res.stdout.split()]
    del out
    return [int(r[0]) for r in rows], [float(r[1]) for r in rows]


@pytest.mark.parametrize("kind", KINDS)
def test_times_and_at_on_variable_rate_video(vfr, kind):
    pts, seconds = probe_times(vfr)
    ref = frames_as(ffmpeg_frames(vfr), (48, 64, 3))
    with velimage.open_video(vfr, kind=kind) as video:
        assert len(video) == 120
        assert video.time_base == fractions.Fraction(1, 30)
        assert video.pts.dtype == np.int64 and not video.pts.flags.writeable
        assert video.pts.tolist() == pts
        assert np.allclose(video.times, seconds)
        assert video.duration == pytest.approx(6.0)
        assert video.average_fps == 20
        for t, n in [(0, 0), (2.5, 25), (3.5, 45), (5.0, 90), (2.95, 29), (3.0, 30), (5.99, 119)]:
            assert video.index_at(t) == n, t
        for t in (2.5, 3.5, 5.0):
            expected = max(i for i, s in enumerate(seconds) if s <= t)
            assert np.array_equal(video.at(t), ref[expected]), t
        frames = video.get_frames_at([5.0, 0.05, 5.0])
        assert [np.array_equal(f, ref[n]) for f, n in zip(frames, (90, 0, 90))] == [True] * 3
        for bad, error in [(-0.1, IndexError), (6.0, IndexError), (float("inf"), IndexError),
                           (float("nan"), ValueError), ("1", TypeError), (True, TypeError)]:
            with pytest.raises(error):
                video.at(bad)
            with pytest.raises(error):
                video.get_frames_at([1.0, bad])
        assert np.array_equal(video.at(1), ref[10])  # still usable


@pytest.mark.parametrize("kind", KINDS)
def test_get_frames_in_the_order_asked(gop, kind):
    ref = frames_as(ffmpeg_frames(gop), (48, 64, 3))
    asked = [59, 3, 3, 40, 0, 59, 21, 22, -1]
    with velimage.open_video(gop, kind=kind) as video:
        got = video.get_frames(asked)
        assert got.shape == (9, 48, 64, 3) and got.dtype == np.uint8
        assert np.array_equal(got, ref[asked])
        assert np.array_equal(video.get_frames(np.array([7, 2])), ref[[7, 2]])
        assert video.get_frames([]).shape == (0, 48, 64, 3)
        out = np.zeros((3, 48, 64, 3), np.uint8)
        assert video.get_frames([30, 10, 50], out=out) is out
        assert np.array_equal(out, ref[[30, 10, 50]])
        bad_outs = [
            (np.zeros((2, 48, 64, 3), np.uint8), ValueError, "shape"),
            (np.zeros((3, 48, 64, 3), np.uint16), ValueError, "uint16"),
            (np.zeros((3, 64, 48, 3), np.uint8)[:, ::1], ValueError, "shape"),
            (np.zeros((3, 48, 128, 3), np.uint8)[:, :, ::2], ValueError, "C-contiguous"),
            (np.zeros((3, 48, 64, 3), np.uint8).copy(), None, None),
            (b"\0" * (3 * 48 * 64 * 3), TypeError, "numpy array"),
        ]
        readonly = np.zeros((3, 48, 64, 3), np.uint8)
        readonly.flags.writeable = False
        bad_outs.append((readonly, ValueError, "writable"))
        for bad, error, message in bad_outs:
            if error is None:
                continue
            with pytest.raises(error, match=message):
                video.get_frames([1, 2, 3], out=bad)
        for indices, error in [([0, 60], IndexError), ([-61], IndexError), ([1.0], TypeError),
                               ([True], TypeError), (5, TypeError), (np.array([0.5]), TypeError)]:
            with pytest.raises(error):
                video.get_frames(indices)
        assert np.array_equal(video[33], ref[33])  # usable after every refusal


def test_batch_memory_is_reused_only_once_released(gop, monkeypatch):
    # Every batch takes the reused memory here (big batches only, by default).
    monkeypatch.setattr(velimage._sources, "REUSED_FROM", 1)
    ref = frames_as(ffmpeg_frames(gop), (48, 64, 3))
    with velimage.open_video(gop) as video:
        first = video.get_frames([5, 6, 7])
        assert first.flags.writeable and first.flags.c_contiguous
        at = first.ctypes.data
        first[:] = 255  # stale pixels that the next batch must overwrite
        del first
        again = video.get_frames([40, 0, 40])
        assert again.ctypes.data == at  # the released memory, taken again
        assert np.array_equal(again, ref[[40, 0, 40]])
        # An array alive, or a view of it, keeps its memory from the next batch.
        other = video.get_frames([1, 2, 3])
        assert not np.shares_memory(other, again)
        view = again[1]
        del again
        third = video.get_frames([9, 10, 11])
        assert not np.shares_memory(third, view)
        assert np.array_equal(view, ref[0]) and np.array_equal(other, ref[[1, 2, 3]])
        assert np.array_equal(third, ref[[9, 10, 11]])
        out = np.zeros((3, 48, 64, 3), np.uint8)
        assert video.get_frames([12, 13, 14], out=out) is out and np.array_equal(out, ref[[12, 13, 14]])
    assert np.array_equal(third, ref[[9, 10, 11]])  # the memory outlives the video
    # The latest released sizes are kept: a third size puts the oldest out.
    with velimage.open_video(gop) as video:
        a, b = video.get_frames(range(30)), video.get_frames(range(40))
        del a, b
        c = video.get_frames(range(50))
        at = c.ctypes.data
        del c
        alive = video.get_frames(range(35))  # a size not kept, alive meanwhile
        again = video.get_frames(range(50))
        assert again.ctypes.data == at and np.array_equal(again, ref[:50])
    import vidreel
    for bad, error in [(0, ValueError), (-1, ValueError), (2 ** 62, ValueError), ("1", TypeError)]:
        with pytest.raises(error):
            vidreel._frame_memory(bad)


def test_frames_by_loop_and_views_agree_with_ffmpeg(gop):
    ref = frames_as(ffmpeg_frames(gop, "bgr24"), (48, 64, 3))
    with velimage.open_video(gop, order="bgr", copy=False) as video:
        seen = [frame.copy() for frame in video]
        first = video[4]
        assert not first.flags.writeable
        assert np.array_equal(np.array(seen), ref)
        video[9]
        assert np.array_equal(first, ref[9])  # the view shows the frame read last


@pytest.fixture(scope="module")
def upright(folder):
    """4:4:4 lossless H.264 (no chroma to interpolate, so turning before or after the
    colour conversion gives the same bytes), and copies that state a rotation."""
    plain = str(media_tools.make_clip(str(folder / "plain.mp4"), "-c:v", "libx264", "-pix_fmt", "yuv444p",
                                      "-qp", 0, size="64x48", frames=6, source="testsrc2"))
    turned = {}
    for angle in (90, 180, 270):
        path = str(folder / ("rot%d.mp4" % angle))
        media_tools.ffmpeg("-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=%d" % angle, path)
        turned[angle] = path
    return plain, turned


def display_rotation(path):
    res = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream_side_data=rotation", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True)
    return int(res.stdout.split()[0]) % 360 if res.stdout.strip() else 0


@pytest.mark.parametrize("kind", KINDS)
def test_rotation_shows_frames_as_ffmpeg_does(upright, kind):
    plain, turned = upright
    stored = frames_as(ffmpeg_frames(plain), (48, 64, 3))
    for angle, path in turned.items():
        shape = (64, 48, 3) if angle % 180 else (48, 64, 3)
        shown = frames_as(ffmpeg_frames(path), shape)  # ffmpeg applies the matrix itself
        with velimage.open_video(path, kind=kind) as video:
            assert video.rotation == display_rotation(path)
            assert video.size == (shape[1], shape[0])
            assert np.array_equal(video[2], shown[2]), angle
            assert np.array_equal(video.get_frames([5, 0]), shown[[5, 0]]), angle
        with velimage.open_video(path, kind=kind, rotate=False, copy=False) as video:
            assert video.rotation == display_rotation(path) and video.size == (64, 48)
            assert np.array_equal(video[3], stored[3])
    with velimage.open_video(plain) as video:
        assert video.rotation == 0


@pytest.fixture(scope="module")
def deep(folder):
    if not media_tools.has_encoder("libx265"):
        pytest.skip("no libx265")
    return str(media_tools.make_clip(str(folder / "deep.mkv"), "-c:v", "libx265", "-x265-params",
                                     "log-level=none", "-pix_fmt", "yuv420p10le", size="64x48",
                                     frames=5, source="testsrc2"))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("order", ["rgb", "bgr"])
def test_sixteen_bits_byte_for_byte(deep, gop, kind, order):
    for path in (deep, gop):
        ref = frames_as(ffmpeg_frames(path, order + "48le"), (48, 64, 3), np.uint16)
        with velimage.open_video(path, kind=kind, order=order, dtype=np.uint16) as video:
            frame = video[3]
            assert frame.dtype == np.uint16 and frame.tobytes() == ref[3].tobytes()
            assert video.get_frames([4, 1]).tobytes() == ref[[4, 1]].tobytes()
    with velimage.open_video(deep) as video:  # 8 bits still the default
        assert video[0].dtype == np.uint8
    for bad, error in [(np.float32, ValueError), ("int7", TypeError), (np.int16, ValueError)]:
        with pytest.raises(error, match="dtype"):
            velimage.open_video(deep, dtype=bad)


# 16-bit frames of pictures large enough to be converted on several threads,
# of a width no vector width divides: 4:2:0 untagged and 4:2:2 tagged BT.709
# full range, so a slice edge, a row's end or a colour tag not taken shows.
DEEP_LARGE = [("yuv420p10le", ()),
              ("yuv422p10le", ("-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                               "-color_range", "pc"))]


@pytest.mark.parametrize("pix_fmt, tags", DEEP_LARGE, ids=[row[0] for row in DEEP_LARGE])
def test_sixteen_bits_of_large_pictures_byte_for_byte(folder, pix_fmt, tags):
    if not media_tools.has_encoder("libx265"):
        pytest.skip("no libx265")
    path = str(media_tools.make_clip(str(folder / ("deep-%s.mkv" % pix_fmt)), "-c:v", "libx265",
                                     "-preset", "ultrafast", "-x265-params", "log-level=none",
                                     "-pix_fmt", pix_fmt, *tags, size="722x406", frames=3,
                                     source="testsrc2"))
    for order in ("rgb", "bgr"):
        ref = frames_as(ffmpeg_frames(path, order + "48le"), (406, 722, 3), np.uint16)
        with velimage.open_video(path, order=order, dtype=np.uint16) as video:
            assert video.get_frames([2, 0, 1]).tobytes() == ref[[2, 0, 1]].tobytes(), order
            assert video[1].tobytes() == ref[1].tobytes(), order


@pytest.fixture(scope="module")
def large(folder):
    """A clip of some hundred kilobytes: frames read after the open read the file again."""
    return str(media_tools.make_clip(str(folder / "large.mp4"), "-c:v", "libx264", "-g", 10, "-qp", 5,
                                     size="320x240", frames=40, source="testsrc2"))


class FlakyFile(io.BytesIO):
    """A file object whose read raises while `failing` is set."""
    failing = False

    def read(self, n=-1):
        if self.failing:
            raise OSError("the disk went away")
        return super().read(n)


def test_data_and_file_objects_read_as_the_path_does(gop, tmp_path):
    ref = frames_as(ffmpeg_frames(gop), (48, 64, 3))
    data = open(gop, "rb").read()
    archive = tmp_path / "clips.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(gop, "gop.mp4")
    with zipfile.ZipFile(archive) as z, open(gop, "rb") as opened:
        sources = [data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8),
                   io.BytesIO(data), opened, z.open("gop.mp4")]
        for source in sources:
            with velimage.open_video(source) as video:
                assert len(video) == 60, type(source)
                assert np.array_equal(video.get_frames([45, 2, 59]), ref[[45, 2, 59]]), type(source)
                assert np.array_equal(video[17], ref[17])
    with velimage.open_video(gop.encode()) as video:  # bytes without a NUL: still a file name
        assert len(video) == 60


def test_file_object_errors_reach_the_caller(gop, large):
    data = open(large, "rb").read()
    ref = frames_as(ffmpeg_frames(large), (240, 320, 3))
    flaky = FlakyFile(data)
    flaky.failing = True
    with pytest.raises(OSError, match="the disk went away"):
        velimage.open_video(flaky)
    # The index reads every sample table at the open; the frames' data later.
    flaky = FlakyFile(data)
    with velimage.open_video(flaky) as video:
        flaky.failing = True
        with pytest.raises(OSError, match="the disk went away"):
            video.get_frames([30, 35])
        with pytest.raises(OSError, match="the disk went away"):
            video[20]
        flaky.failing = False  # a passing fault leaves nothing wrong behind
        assert np.array_equal(video.get_frames([30, 35, 20]), ref[[30, 35, 20]])
        assert np.array_equal(np.array(list(video)), ref)

    class Liar(io.BytesIO):
        def __init__(self, data, answer):
            super().__init__(data)
            self.answer = answer

        def read(self, n=-1):
            return self.answer(n)

    for answer, error, message in [(lambda n: "text", TypeError, "binary"),
                                   (lambda n: b"\0" * (n + 1), ValueError, "more than asked"),
                                   (lambda n: 42, TypeError, "int")]:
        with pytest.raises(error, match=message):
            velimage.open_video(Liar(data, answer))
    class OldStyle:
        """read and seek of its own, seek answering nothing (as Python 2's files did)."""
        def __init__(self, data):
            self.inner = io.BytesIO(data)

        def read(self, n=-1):
            return self.inner.read(n)

        def seek(self, offset, whence=0):
            self.inner.seek(offset, whence)

        def tell(self):
            return self.inner.tell()

    with velimage.open_video(OldStyle(data)) as video:
        assert np.array_equal(video[25], ref[25])
    data = open(gop, "rb").read()
    with open(gop, "r", encoding="latin-1") as text, pytest.raises(TypeError, match="binary mode"):
        velimage.open_video(text)
    with pytest.raises(TypeError, match="path must be"):
        velimage.open_video(object())
    with pytest.raises(ValueError, match="not a video"):
        velimage.open_video(b"\0 this holds no video at all" * 10)
    with pytest.raises(ValueError, match="path only"):
        velimage.open_video(data, kind="movie")


def test_a_file_closed_from_another_thread_raises(large):
    opened = open(large, "rb")
    with velimage.open_video(opened) as video:
        video[0]
        closer = threading.Thread(target=opened.close)
        closer.start()
        closer.join()
        with pytest.raises(ValueError, match="closed file"):
            video[35]


@pytest.mark.parametrize("kind", KINDS)
def test_threads_argument(gop, kind):
    ref = frames_as(ffmpeg_frames(gop), (48, 64, 3))
    for threads in (None, 1, 3):
        with velimage.open_video(gop, kind=kind, threads=threads) as video:
            assert np.array_equal(video.get_frames([9, 31]), ref[[9, 31]])
    for bad, error in [(0, ValueError), (65, ValueError), (2.0, TypeError), (True, TypeError)]:
        with pytest.raises(error, match="threads"):
            velimage.open_video(gop, kind=kind, threads=bad)


# Real files whose frames are the pictures ffprobe shows (AVI files count index
# slots, empty ones too, and the cut Matroska file keeps pictures before its
# keyframe: their frames are not ffprobe's pictures).
SAME_AS_FFPROBE = ["mov", "mp4", "3gp", "webm", "ogv", "flv", "asf", "rmvb", "cockatoo", "realshort"]


@pytest.mark.parametrize("entry", [f for f in __import__("real_files").REAL_FILES if f[0] in SAME_AS_FFPROBE],
                         ids=lambda f: f[0])
def test_real_files_frame_times_against_ffprobe(entry):
    import os
    import warnings
    ident, path, package, _ = entry
    if not os.path.exists(path):
        pytest.skip("%s not installed" % package)
    pts, _seconds = probe_times(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velimage.VideoWarning)
        video = velimage.open_video(path)
    with video:
        assert video.pts.tolist() == sorted(pts)
        # Each frame's own float time finds that frame again.
        assert [video.index_at(float(t)) for t in video.times] == list(range(len(video)))
        assert video.rotation == 0


def test_data_and_file_object_readers_keep_nothing(gop):
    """A reader over a file object or bytes holds its object until it closes and
    then lets it go; the C heap stays where it was over many opens and batches."""
    import sys

    from leak_tools import heap_in_use
    data = bytearray(open(gop, "rb").read())
    stream = io.BytesIO(bytes(data))
    held = sys.getrefcount(stream), sys.getrefcount(data)

    def once():
        for source in (stream, data):
            with velimage.open_video(source) as video:
                video.get_frames([7, 3])
                if source is data:
                    with pytest.raises(BufferError):
                        data.append(0)  # the reader reads its memory: it stays as it is
            try:
                data.append(0)  # exported while open; free again once closed
                data.pop()
            except BufferError:
                pytest.fail("the closed video still holds the buffer")

    for _ in range(3):
        once()
    before = heap_in_use()
    for _ in range(40):
        once()
    assert heap_in_use() - before < 512 * 1024
    assert (sys.getrefcount(stream), sys.getrefcount(data)) == held


# Batches met in this order once gave a wrong picture: each batch went on along
# the road the one before left open, skipping pictures before its next frame
# that the decoder's own order needed.
ROAD_BATCHES = [[7, 11, 15, 19, 23, 3], [14, 19, 0, 5, 10, 15], [0, 2, 4, 6, 8, 10],
                [14, 18, 22, 2, 6, 10], [14, 17, 20, 23, 2, 5], [0, 4, 8, 12, 16, 20],
                [0, 3, 6, 9, 12, 15], [7, 12, 17, 22, 3, 8], [7, 10, 13, 16, 19, 22],
                [0, 4, 8, 12, 16, 20], [14, 17, 20, 23, 2, 5], [14, 16, 18, 20, 22, 0]]


@pytest.mark.parametrize("container", ["mp4", "avi"])
@pytest.mark.parametrize("kind", KINDS)
def test_batches_one_after_another_are_exact(folder, container, kind):
    """A run of batches on one video, each starting where the last left off,
    gives ffmpeg's pictures (H.264 with B-frames, and in AVI the order the
    decoder shows; at a size that decodes on frame threads)."""
    if container == "avi" and kind == "movie":
        pytest.skip("the movie reader's frames are its samples: the MP4 case covers it")
    path = str(media_tools.make_clip(str(folder / ("road." + container)), "-c:v", "libx264", "-g", 12,
                                     "-bf", 3, size="320x240", frames=48, source="testsrc2"))
    ref = frames_as(ffmpeg_frames(path), (240, 320, 3))
    with velimage.open_video(path, kind=kind) as video:
        for picks in ROAD_BATCHES:
            assert np.array_equal(video.get_frames(picks), ref[picks]), picks
