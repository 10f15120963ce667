"""vidreel, reading: frames of AVI files by number and by time, checked against
clips made by Debian's ffmpeg and decoded independently by PyAV."""
import ctypes
import os
import pathlib
import random
import struct

import pytest

import media_tools
from media_tools import pixels

vidreel = pytest.importorskip("vidreel")
pixelcore = pytest.importorskip("pixelcore")
np = pytest.importorskip("numpy")
av = pytest.importorskip("av")


def clip(path, *codec_args, size="64x48", rate=25, frames=40):
    media_tools.ffmpeg("-f", "lavfi", "-i", media_tools.moving_source(size, rate), "-frames:v", frames,
                       *codec_args, path)
    return str(path)


def independent_decode(path):
    with av.open(path) as c:
        return [f.to_ndarray(format="bgr24") for f in c.decode(video=0)]


@pytest.fixture
def reader():
    """new_CAVIFileReader with a delete_ at the end of the test."""
    made = []

    def make(*args):
        r = vidreel.new_CAVIFileReader(*args)
        made.append(r)
        return r
    yield make
    for r in made:
        vidreel.delete_CAVIFileReader(r)


# (file name, ffmpeg arguments, decoded exactly like the independent decode)
CODECS = [
    ("raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"], True),
    ("mjpeg.avi", ["-c:v", "mjpeg", "-q:v", "3"], False),
    ("xvid.avi", ["-c:v", "mpeg4", "-vtag", "xvid", "-bf", "2", "-g", "12"], False),
    ("h264.avi", ["-c:v", "libx264", "-bf", "3", "-g", "250", "-pix_fmt", "yuv420p"], False),
    ("huffyuv.avi", ["-c:v", "huffyuv", "-pix_fmt", "rgb24"], True),
    ("ffv1.avi", ["-c:v", "ffv1", "-pix_fmt", "bgr0"], True),
    ("msvideo1.avi", ["-c:v", "msvideo1"], False),
    ("cinepak.avi", ["-c:v", "cinepak"], False),
]


@pytest.mark.parametrize("name,args,exact", CODECS, ids=[c[0] for c in CODECS])
def test_every_frame_in_any_order_matches_an_independent_decode(tmp_path, reader, name, args, exact):
    path = clip(tmp_path / name, *args, frames=40)
    r = reader(path)
    assert vidreel.CAVIFileReader_IsOpen(r) == 1
    assert vidreel.CAVIFileReader_Frames(r) == 40
    assert (vidreel.CAVIFileReader_Width(r), vidreel.CAVIFileReader_Height(r)) == (64, 48)
    assert vidreel.CAVIFileReader_FPS(r) == 25.0
    assert vidreel.CAVIFileReader_Duration(r) == 1600
    sequential = [pixels(vidreel.CAVIFileReader_GetFrameN(r, n)) for n in range(40)]

    r2 = reader(path)
    order = list(range(40)) * 2
    random.Random(5).shuffle(order)
    for n in order:
        got = pixels(vidreel.CAVIFileReader_GetFrameN(r2, n))
        assert np.array_equal(got, sequential[n]), "frame %d read out of order differs" % n

    ref = independent_decode(path)
    assert len(ref) == 40
    for n, ours in enumerate(sequential):
        if exact:
            assert np.array_equal(ours, ref[n]), "frame %d" % n
            continue
        dist = lambda k: np.abs(ours.astype(int) - ref[k]).mean()
        for k in (n - 1, n + 1):
            if 0 <= k < 40:
                assert dist(n) < dist(k), "frame %d looks more like frame %d" % (n, k)


@pytest.mark.parametrize("name,args,exact", [
    ("raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"], True),
    ("ffv1.avi", ["-c:v", "ffv1", "-pix_fmt", "gbrp"], True),
    ("h264.avi", ["-c:v", "libx264", "-bf", "3", "-g", "10", "-pix_fmt", "yuv420p"], False),
    ("xvid.avi", ["-c:v", "mpeg4", "-vtag", "xvid", "-bf", "2", "-g", "8"], False),
    ("mjpeg.avi", ["-c:v", "mjpeg"], False),
], ids=["raw", "ffv1", "h264", "xvid", "mjpeg"])
def test_large_pictures(tmp_path, reader, name, args, exact):
    """Pictures large enough for decoder threads and conversion in bands (with a
    short last band): in any order the same bytes, and the right pictures."""
    path = clip(tmp_path / name, *args, size="656x376", frames=24)
    r = reader(path)
    sequential = [pixels(vidreel.CAVIFileReader_GetFrameN(r, n)) for n in range(24)]
    ref = independent_decode(path)
    r2 = reader(path)
    for n in random.Random(4).sample(range(24), 24):
        got = pixels(vidreel.CAVIFileReader_GetFrameN(r2, n))
        assert np.array_equal(got, sequential[n]), n
        if exact:
            assert np.array_equal(got, ref[n]), n
        else:
            assert np.abs(got.astype(int) - ref[n]).mean() < 1.0, n


def test_an_edit_list_that_cuts_the_start(tmp_path, reader):
    """Pictures that an edit list cuts are decoded for reference but are no frames."""
    src = clip(tmp_path / "src.mp4", "-c:v", "libx264", "-bf", "3", "-g", "20", frames=60)
    cut = str(tmp_path / "cut.mp4")
    media_tools.ffmpeg("-ss", 0.5, "-i", src, "-c", "copy", cut)
    ref = independent_decode(cut)
    r = reader(cut)
    assert vidreel.CAVIFileReader_Frames(r) == len(ref) < 60
    for n in random.Random(8).sample(range(len(ref)), len(ref)):
        got = pixels(vidreel.CAVIFileReader_GetFrameN(r, n))
        assert np.abs(got.astype(int) - ref[n]).mean() < 1.0, n


def test_video_after_an_audio_stream(tmp_path, reader):
    path = str(tmp_path / "av.avi")
    media_tools.ffmpeg("-f", "lavfi", "-i", "sine=duration=2",
                       "-f", "lavfi", "-t", 1.2, "-i", media_tools.moving_source("32x24", 25),
                       "-map", "0:a", "-map", "1:v", "-frames:v", 30, "-c:v", "mpeg4", "-bf", "2",
                       "-c:a", "pcm_s16le", path)
    r = reader(path)
    assert vidreel.CAVIFileReader_Frames(r) == 30
    ref = independent_decode(path)
    for n in (29, 3, 17, 0, 16):
        got = pixels(vidreel.CAVIFileReader_GetFrameN(r, n))
        assert np.abs(got.astype(int) - ref[n]).mean() < 1.0, n


def test_rate_and_duration_follow_the_stream_header(tmp_path, reader):
    ntsc = reader(clip(tmp_path / "ntsc.avi", "-c:v", "mjpeg", rate="30000/1001", frames=30,
                       size="16x16"))
    assert vidreel.CAVIFileReader_FPS(ntsc) == pytest.approx(29.97003, abs=1e-5)
    assert vidreel.CAVIFileReader_FPS(ntsc) == 30000 / 1001
    assert vidreel.CAVIFileReader_Duration(ntsc) == 1001  # trunc(1000 * 1001 * 30 / 30000)
    long_one = reader(clip(tmp_path / "272.avi", "-c:v", "mjpeg", frames=272, size="16x16"))
    assert vidreel.CAVIFileReader_Frames(long_one) == 272
    assert vidreel.CAVIFileReader_Duration(long_one) == 10880


X264_B = ["-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"]
# 40 ms frames, then 100 ms frames, in a 1/1000 time base.
VFR = ["-vf", "settb=1/1000,setpts='if(lt(N,8),N*40,320+(N-8)*100)'", "-fps_mode", "passthrough"]

# (file name, rate of the source, ffmpeg arguments, the rate the reader gives)
STATED_RATES = [
    ("24.mp4", "24", X264_B, (24, 1)),
    ("ntsc.mp4", "30000/1001", X264_B, (30000, 1001)),
    ("2997.mp4", "2997/125", X264_B + ["-video_track_timescale", "2997"], (2997, 125)),
    # Matroska's millisecond times give frames of 41 and 42 ms; its default
    # duration states the rate.
    ("film.mkv", "24000/1001", X264_B, (24000, 1001)),
    # ffprobe's average is 983/41 here.
    ("film.flv", "24000/1001", ["-c:v", "flv"], (24000, 1001)),
    # Frames that keep to no one rate: the average, 20 frames over 1.48 s.
    ("vfr.mp4", "25", VFR + X264_B, (500, 37)),
]


@pytest.mark.parametrize("name,rate,args,stated", STATED_RATES, ids=[r[0] for r in STATED_RATES])
def test_other_containers_give_the_rate_they_state(tmp_path, reader, name, rate, args, stated):
    """Outside AVI the stream information's rate / scale is the rate the file
    states, exactly (not the average over the length, which for a file whose
    last frame is shorter is a hair off), and the duration follows it."""
    path = clip(tmp_path / name, *args, rate=rate, frames=20, size="16x16")
    num, den = stated
    r = reader(path)
    assert vidreel.CAVIFileReader_FPS(r) == num / den
    assert vidreel.CAVIFileReader_Duration(r) == 1000 * 20 * den // num


@pytest.fixture(scope="module")
def marked(tmp_path_factory):
    """6 x 4 uncompressed frames on blue: red at the top left, green at the top right."""
    path = tmp_path_factory.mktemp("marked") / "marked.avi"
    media_tools.ffmpeg("-f", "lavfi", "-i", "color=blue:size=6x4:rate=25,format=bgr24", "-frames:v", 3,
                       "-vf", "drawbox=x=0:y=0:w=1:h=1:color=red:t=fill,"
                       "drawbox=x=5:y=0:w=1:h=1:color=lime:t=fill",
                       "-c:v", "rawvideo", "-pix_fmt", "bgr24", path)
    return str(path)


@pytest.mark.parametrize("fmt,origin,top_left,top_right,first_row", [
    (pixelcore.VELIMAGE_BGR24, 0, (0, 0, 255), (0, 255, 0), 0),
    (pixelcore.VELIMAGE_RGB24, 0, (255, 0, 0), (0, 255, 0), 0),
    (pixelcore.VELIMAGE_BGR24, 1, (0, 0, 255), (0, 255, 0), 3),
    (pixelcore.VELIMAGE_RGB24, 1, (255, 0, 0), (0, 255, 0), 3),
])
def test_byte_order_and_origin(marked, reader, fmt, origin, top_left, top_right, first_row):
    r = reader(marked, fmt, origin)
    for n in (0, 2, 1):  # frame 0 as opened, then fetched frames
        image = vidreel.CAVIFileReader_GetFrameN(r, n)
        assert pixelcore.VelImage_origin_get(image) == origin
        assert pixelcore.VelImage_widthStep_get(image) == 20  # 18 bytes padded to 4
        assert pixelcore.VelImage_channelSeq_get(image) == ("BGR" if fmt == pixelcore.VELIMAGE_BGR24 else "RGB")
        p = pixels(image)
        assert tuple(p[first_row, 0]) == top_left
        assert tuple(p[first_row, 5]) == top_right
        blue = (255, 0, 0) if fmt == pixelcore.VELIMAGE_BGR24 else (0, 0, 255)
        assert tuple(p[3 - first_row, 0]) == blue


def test_default_format_is_blue_first_top_row_first(marked, reader):
    p = pixels(vidreel.CAVIFileReader_GetFrameN(reader(marked), 0))
    assert tuple(p[0, 0]) == (0, 0, 255)


def test_selecting_by_number(tmp_path, reader):
    path = clip(tmp_path / "n.avi", "-c:v", "mjpeg", frames=10, size="16x16")
    r = reader(path)
    assert vidreel.CAVIFileReader_Current(r) == 0
    frames = [pixels(vidreel.CAVIFileReader_GetFrameN(r, n)) for n in range(10)]
    for n, expected in [(-1, 9), (15, 9), (-10, 0), (-11, 9), (-20, 0), (3, 3), (-2**31, 2)]:
        image = vidreel.CAVIFileReader_GetFrameN(r, n)
        assert vidreel.CAVIFileReader_Current(r) == expected, n
        assert np.array_equal(pixels(image), frames[expected]), n
    assert vidreel.CAVIFileReader_GetFrameN(r, 1) == vidreel.CAVIFileReader_GetFrameN(r, 7)


def test_the_current_frame_is_not_fetched_again(tmp_path, reader):
    r = reader(clip(tmp_path / "c.avi", "-c:v", "mjpeg", frames=5, size="16x16"))
    image = vidreel.CAVIFileReader_GetFrameN(r, 2)
    original = pixelcore.VelImage2pystring(image)
    painted = b"\x07" * len(original)
    pixelcore.pystring2VelImage(image, painted)
    assert pixelcore.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, 2)) == painted
    vidreel.CAVIFileReader_GetFrameN(r, 3)
    assert pixelcore.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, 2)) == original


def test_selecting_by_time(tmp_path, reader):
    r = reader(clip(tmp_path / "t.avi", "-c:v", "mjpeg", frames=250, size="16x16"))
    assert vidreel.CAVIFileReader_Duration(r) == 10000
    for ms, frame in [(0, 0), (39, 0), (40, 1), (1999, 49), (10000, 0), (-500, 237),
                      (-10500, 237), (25000, 125), (-2**31, 158), (2**31 - 1, 91)]:
        vidreel.CAVIFileReader_GetFrameAt(r, ms)
        assert vidreel.CAVIFileReader_Current(r) == frame, ms


def assert_not_open(r):
    assert vidreel.CAVIFileReader_IsOpen(r) == 0
    for getter in ("Width", "Height", "Frames", "Duration", "Current"):
        assert getattr(vidreel, "CAVIFileReader_" + getter)(r) == -1
    assert vidreel.CAVIFileReader_FPS(r) == -1.0
    assert vidreel.CAVIFileReader_GetFrameN(r, 0) is None
    assert vidreel.CAVIFileReader_GetFrameAt(r, 0) is None


def test_files_that_do_not_open(tmp_path, reader, marked):
    text = tmp_path / "notes.txt"
    text.write_text("nothing but text\n" * 20)
    wav = tmp_path / "tone.wav"
    media_tools.ffmpeg("-f", "lavfi", "-i", "sine=duration=0.2", wav)
    for path in [tmp_path / "missing.avi", tmp_path, text, wav]:
        assert_not_open(reader(str(path)))
    for fmt in (pixelcore.VELIMAGE_GRAY8, pixelcore.VELIMAGE_BGRA32, 0, -1, 12345):
        assert_not_open(reader(marked, fmt))
    assert_not_open(None)
    assert vidreel.delete_CAVIFileReader(None) is None
    assert vidreel.delete_CAVIFileReader("NULL") is None


def test_file_names_and_argument_errors(marked, reader):
    assert vidreel.CAVIFileReader_IsOpen(reader(marked.encode())) == 1
    assert vidreel.CAVIFileReader_IsOpen(reader(pathlib.Path(marked))) == 1
    with pytest.raises(ValueError):
        vidreel.new_CAVIFileReader(marked + "\0x")
    with pytest.raises(TypeError):
        vidreel.new_CAVIFileReader(marked, "BGR")
    with pytest.raises(TypeError, match="new_CAVIFileReader"):
        vidreel.new_CAVIFileReader()
    r = reader(marked)
    image = vidreel.CAVIFileReader_GetFrameN(r, 0)
    for bad in (image, image.replace("_p_VelImage", "_p_IplImage"), "_zz_p_CAVIFileReader", b"x"):
        with pytest.raises(TypeError, match="Type error. Expected _p_CAVIFileReader"):
            vidreel.CAVIFileReader_Width(bad)
    with pytest.raises(TypeError, match="CAVIFileReader_GetFrameN"):
        vidreel.CAVIFileReader_GetFrameN(r)
    with pytest.raises(TypeError, match="AVIFileInit"):
        vidreel.AVIFileInit(1)
    assert vidreel.AVIFileExit() is None  # without a matching init
    assert vidreel.AVIFileInit() is None
    assert vidreel.AVIFileInit() is None
    assert vidreel.AVIFileExit() is None
    assert vidreel.AVIFileExit() is None
    assert (vidreel.AVIFILE_NONE, vidreel.AVIFILE_HFLIP, vidreel.AVIFILE_SWAPRB,
            vidreel.AVIFILE_SWAPNFLIPRB) == (0, 1, 2, 3)


# A small AVI writer of our own, for files that ffmpeg will not make:
# dropped (empty) chunks, headers that promise more frames, broken indexes.
def write_avi(path, frames, width, height, length=None, index_shift=0):
    row = (width * 3 + 3) // 4 * 4
    size = row * height
    movi = b""
    index = b""
    for f in frames:
        data = b"" if f is None else f
        index += struct.pack("<4sIII", b"00db", 0x10 if data else 0, 4 + len(movi) + index_shift,
                             len(data))
        movi += struct.pack("<4sI", b"00db", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    count = len(frames) if length is None else length
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, count, 0, 1, size, width, height, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIII4h", b"vids", b"DIB ", 0, 0, 0, 0, 1, 25, 0, count,
                       size, 0xFFFFFFFF, 0, 0, 0, width, height)
    strf = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, size, 0, 0, 0, 0)

    def chunk(tag, data):
        return struct.pack("<4sI", tag, len(data)) + data

    def lst(kind, data):
        return chunk(b"LIST", kind + data)
    strl = lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf))
    body = b"AVI " + lst(b"hdrl", chunk(b"avih", avih) + strl) + lst(b"movi", movi) + chunk(b"idx1", index)
    pathlib.Path(path).write_bytes(chunk(b"RIFF", body))
    return str(path)


def solid(value, width=8, height=4):
    row = bytes([value, 255 - value, value // 2] * width)
    return (row + b"\0" * ((-len(row)) % 4)) * height


def test_dropped_frames_show_the_frame_before(tmp_path, reader):
    path = write_avi(tmp_path / "dropped.avi", [solid(10), solid(60), None, None, solid(120)], 8, 4)
    r = reader(path, pixelcore.VELIMAGE_BGR24, 1)
    assert vidreel.CAVIFileReader_Frames(r) == 5
    firsts = [pixels(vidreel.CAVIFileReader_GetFrameN(r, n))[0, 0, 0] for n in (4, 2, 0, 3, 1)]
    assert firsts == [120, 60, 10, 60, 60]


def test_a_header_that_promises_more_frames(tmp_path, reader):
    path = write_avi(tmp_path / "short.avi", [solid(v) for v in (1, 2, 3)], 8, 4, length=1000)
    r = reader(path)
    assert vidreel.CAVIFileReader_Frames(r) == 3
    assert vidreel.CAVIFileReader_Duration(r) == 120
    assert pixels(vidreel.CAVIFileReader_GetFrameN(r, 999))[0, 0, 0] == 3


def read_everything(r):
    """Every frame by number and by time; what comes back is the decoder's business."""
    if not vidreel.CAVIFileReader_IsOpen(r):
        return
    count = vidreel.CAVIFileReader_Frames(r)
    for n in list(range(count)) + list(range(count - 1, -1, -3)):
        image = vidreel.CAVIFileReader_GetFrameN(r, n)
        assert image is not None
        pixelcore.VelImage2pystring(image)
    for ms in range(-3000, 3000, 170):
        vidreel.CAVIFileReader_GetFrameAt(r, ms)


@pytest.mark.parametrize("name,args", [(c[0], c[1]) for c in CODECS[1:4]], ids=[c[0] for c in CODECS[1:4]])
def test_damaged_files_never_crash(tmp_path, reader, name, args):
    good = pathlib.Path(clip(tmp_path / name, *args, frames=30)).read_bytes()
    rng = random.Random(11)
    variants = {
        "half": good[: len(good) // 2],
        "header only": good[:700],
        "all but the index": good[: good.rfind(b"idx1")],
        "garbage after the header": good[:600] + bytes(rng.randrange(256) for _ in range(len(good) - 600)),
        "corrupt middle": good[: len(good) // 2] + bytes(rng.randrange(256) for _ in range(400))
        + good[len(good) // 2 + 400:],
    }
    for label, data in variants.items():
        path = tmp_path / ("bad_" + label.replace(" ", "_") + ".avi")
        path.write_bytes(data)
        r = reader(str(path))
        if label == "corrupt middle":
            assert vidreel.CAVIFileReader_IsOpen(r) == 1
        if vidreel.CAVIFileReader_IsOpen(r):
            assert 0 < vidreel.CAVIFileReader_Frames(r) <= 30, label
        read_everything(r)


def test_broken_indexes_and_empty_streams(tmp_path, reader):
    frames = [solid(v) for v in range(0, 200, 20)]
    past_end = write_avi(tmp_path / "past.avi", frames, 8, 4, index_shift=1 << 20)
    read_everything(reader(past_end))
    empty = write_avi(tmp_path / "empty.avi", [], 8, 4, length=50)
    assert_not_open(reader(empty))
    only_dropped = write_avi(tmp_path / "nothing.avi", [None, None], 8, 4)
    assert_not_open(reader(only_dropped))


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


SANITIZED = bool(os.environ.get("VEL_SANITIZED"))


def test_memory_stays_bounded_over_many_requests(tmp_path, reader):
    r = reader(clip(tmp_path / "m.avi", "-c:v", "libx264", "-bf", "2", "-g", "30",
                    "-pix_fmt", "yuv420p", frames=90, size="32x32"))
    rng = random.Random(2)
    for _ in range(3000):
        vidreel.CAVIFileReader_GetFrameN(r, rng.randrange(90))
    before = rss_kb()
    for i in range(20000 if SANITIZED else 100000):
        # Mostly stepping on, now and then a jump.
        vidreel.CAVIFileReader_GetFrameN(r, rng.randrange(90) if i % 50 == 0 else i % 90)
    if not SANITIZED:  # the sanitizer holds freed memory back for a while
        assert rss_kb() - before < 4096
