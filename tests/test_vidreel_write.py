"""vidreel writing: new AVI files read back by ffprobe and the ffmpeg command.

Pictures are small and asymmetric (a red "F" on a blue-green ramp with a
square that moves from frame to frame), so flips, R/B swaps and lost or
shifted frames all show in the decoded pixels.
"""
import functools
from fractions import Fraction
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest

import pixelcore as pc
import vidreel as vr
import media_tools
from media_tools import make_clip
from leak_tools import heap_in_use

has_encoder = functools.lru_cache(maxsize=None)(media_tools.has_encoder)

W, H = 64, 48


def fourcc(code):
    return 0 if code == 0 else struct.unpack("<I", code.encode())[0]


def picture(index, w=W, h=H):
    """Top row first, blue-green-red bytes."""
    y, x = np.mgrid[0:h, 0:w]
    pic = np.zeros((h, w, 3), np.uint8)
    pic[..., 0] = 160 + (x * 80) // w
    pic[..., 1] = 40 + (y * 120) // h
    pic[..., 2] = 30
    # An "F": stem and two bars, red.
    f = np.zeros((h, w), bool)
    f[6:40, 8:16] = True
    f[6:14, 8:36] = True
    f[20:27, 8:28] = True
    pic[f] = (20, 20, 230)
    s = 4 + 3 * index
    pic[30:42, s:s + 10] = (250, 250, 250)
    return pic


def padded_rows(pic):
    h, w, _ = pic.shape
    stride = (w * 3 + 3) & ~3
    out = np.zeros((h, stride), np.uint8)
    out[:, :w * 3] = pic.reshape(h, w * 3)
    return out


def make_image(pic, origin=pc.VELIMAGE_ORIGIN_TL):
    h, w, _ = pic.shape
    im = pc.CreateVelImage(w, h, pc.VELIMAGE_BGR24, 8, origin, 4, 1)
    rows = padded_rows(pic)
    if origin == pc.VELIMAGE_ORIGIN_BL:
        rows = rows[::-1]
    pc.pystring2VelImage(im, rows.tobytes())
    return im


# The write-failure hook is built into test builds only (cmake -DVEL_TEST_HOOKS=ON).
needs_hook = pytest.mark.skipif(not hasattr(vr, "_FailNextWrite"),
                                reason="needs a test build: cmake -DVEL_TEST_HOOKS=ON")


def write(path, pics, fps=25.0, codec=0, origin=pc.VELIMAGE_ORIGIN_TL, fail=(), quality=None):
    """Writes pics through a new writer (quality left out when None); the appends' results."""
    h, w, _ = pics[0].shape
    extra = () if quality is None else (quality,)
    writer = vr.new_CAVIFileWriter(str(path), w, h, fps, codec, *extra)
    results = []
    try:
        for i, pic in enumerate(pics):
            im = make_image(pic, origin)
            if i in fail:
                vr._FailNextWrite()
            results.append(vr.CAVIFileWriter_AppendFrame(writer, im))
            pc.DisposeVelImage(im)
    finally:
        vr.delete_CAVIFileWriter(writer)
    return results


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_packets",
         str(path)], capture_output=True, text=True, check=True).stdout
    data = json.loads(out)
    return data["streams"][0], data["packets"]


def decode(path, w=W, h=H):
    """Every picture the ffmpeg command decodes, top row first, BGR."""
    return media_tools.bgr24_frames(path, w, h, "-vsync", "passthrough")


def psnr(a, b):
    mse = np.mean((a.astype(float) - b.astype(float)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


# code, FFmpeg encoder needed, decoder name ffprobe reports, tag in the file,
# frame rate asked for and what ffprobe reports, PSNR bound in dB (None:
# exact). The lossy bounds sit a few dB under what 4:2:0 chroma leaves of the
# red-on-blue edges at quality 9000; a flip, an R/B swap or the neighbouring
# frame give 20 or less.
CODECS = [
    (0, "rawvideo", "rawvideo", "[0][0][0][0]", 30.0, "30/1", None),
    ("DIB ", "rawvideo", "rawvideo", "[0][0][0][0]", 29.97, "30000/1001", None),
    ("FFV1", "ffv1", "ffv1", "FFV1", 12.5, "25/2", None),
    ("HFYU", "huffyuv", "huffyuv", "HFYU", 30000 / 1001, "30000/1001", None),
    ("MJPG", "mjpeg", "mjpeg", "MJPG", 30.0, "30/1", 27),
    ("XVID", "mpeg4", "mpeg4", "XVID", 29.97, "30000/1001", 27),
    ("H264", "libx264", "h264", "H264", 12.5, "25/2", 27),
    # Video 1 keeps 15 bits per pixel and 4 x 4 blocks; Cinepak is vector
    # quantised: both lose more.
    ("MSVC", "msvideo1", "msvideo1", "MSVC", 30.0, "30/1", 30),
    ("CVID", "cinepak", "cinepak", "CVID", 30.0, "30/1", 26),
    # The rest of the table.
    ("FFVH", "ffvhuff", "ffvhuff", "FFVH", 25.0, "25/1", None),
    ("ZMBV", "zmbv", "zmbv", "ZMBV", 25.0, "25/1", None),
    ("MPNG", "png", "png", "MPNG", 25.0, "25/1", None),
    ("ULRG", "utvideo", "utvideo", "ULRG", 25.0, "25/1", None),
    ("MAGY", "magicyuv", "magicyuv", "MAGY", 25.0, "25/1", None),
    ("MJLS", "jpegls", "jpegls", "MJLS", 25.0, "25/1", None),
    ("DIVX", "mpeg4", "mpeg4", "DIVX", 25.0, "25/1", 27),
    ("DX50", "mpeg4", "mpeg4", "DX50", 25.0, "25/1", 27),
    ("FMP4", "mpeg4", "mpeg4", "FMP4", 25.0, "25/1", 27),
    ("X264", "libx264", "h264", "X264", 25.0, "25/1", 27),
    ("AVC1", "libx264", "h264", "AVC1", 25.0, "25/1", 27),
    ("CRAM", "msvideo1", "msvideo1", "CRAM", 25.0, "25/1", 30),
    ("MP42", "msmpeg4v2", "msmpeg4v2", "MP42", 25.0, "25/1", 27),
    ("MP43", "msmpeg4", "msmpeg4v3", "MP43", 25.0, "25/1", 27),
    ("DIV3", "msmpeg4", "msmpeg4v3", "DIV3", 25.0, "25/1", 27),
    ("WMV1", "wmv1", "wmv1", "WMV1", 25.0, "25/1", 27),
    ("WMV2", "wmv2", "wmv2", "WMV2", 25.0, "25/1", 27),
    ("MPG1", "mpeg1video", "mpeg1video", "MPG1", 25.0, "25/1", 27),
    ("MPG2", "mpeg2video", "mpeg2video", "MPG2", 25.0, "25/1", 27),
    ("ASV1", "asv1", "asv1", "ASV1", 25.0, "25/1", 27),
    ("ASV2", "asv2", "asv2", "ASV2", 25.0, "25/1", 27),
]


@pytest.mark.parametrize("code,encoder,name,tag,fps,rate,bound", CODECS,
                         ids=[str(c[0]).strip() for c in CODECS])
def test_codecs_read_back_by_independent_tools(tmp_path, code, encoder, name, tag, fps, rate,
                                               bound):
    if not has_encoder(encoder):
        pytest.skip("no %s encoder here" % encoder)
    pics = [picture(i) for i in range(6)]
    path = tmp_path / "out.avi"
    assert write(path, pics, fps, fourcc(code)) == [1] * 6
    stream, packets = probe(path)
    # The writer asks for a key frame every frame.
    assert [p["flags"][0] for p in packets] == ["K"] * 6
    assert (stream["codec_name"], stream["codec_tag_string"]) == (name, tag)
    assert (stream["width"], stream["height"]) == (W, H)
    assert stream["r_frame_rate"] == rate
    assert int(stream["nb_frames"]) == 6
    frames = decode(path)
    assert len(frames) == 6
    for got, want in zip(frames, pics):
        if bound is None:
            assert np.array_equal(got, want)
        else:
            assert psnr(got, want) >= bound


@pytest.mark.parametrize("code,encoder", [("MJPG", "mjpeg"), ("XVID", "mpeg4")])
def test_quality_reaches_the_compressor(tmp_path, code, encoder):
    if not has_encoder(encoder):
        pytest.skip("no %s encoder here" % encoder)
    pics = [picture(i) for i in range(4)]
    sizes, quality_db = {}, {}
    for quality in (None, 10000, 9000, 2000, 0):
        path = tmp_path / ("q%s.avi" % quality)
        assert write(path, pics, codec=fourcc(code), quality=quality) == [1] * 4
        sizes[quality] = path.stat().st_size
        quality_db[quality] = min(psnr(got, want) for got, want in zip(decode(path), pics))
    # Left out, it is 9000 as before: the same file byte for byte.
    assert (tmp_path / "qNone.avi").read_bytes() == (tmp_path / "q9000.avi").read_bytes()
    assert sizes[10000] > sizes[9000] > sizes[2000] > sizes[0]
    assert quality_db[10000] >= quality_db[9000] > quality_db[2000] >= quality_db[0]


@pytest.mark.parametrize("quality,error,message", [
    (-1, ValueError, "quality must be 0 to 10000, got -1"),
    (10001, ValueError, "quality must be 0 to 10000, got 10001"),
    (2 ** 40, OverflowError, "int"),
    (50.0, TypeError, "integer"),
    ("90", TypeError, "integer")])
def test_quality_out_of_range_or_of_another_type_raises(tmp_path, quality, error, message):
    path = tmp_path / "q.avi"
    with pytest.raises(error, match=message):
        vr.new_CAVIFileWriter(str(path), W, H, 25.0, fourcc("MJPG"), quality)
    assert not path.exists()


def test_uncompressed_rows_are_padded_dibs(tmp_path):
    # 5 pixels of 3 bytes: 15 bytes a row, 16 with the DIB padding.
    pics = [picture(i, 5, 3) for i in range(2)]
    path = tmp_path / "odd.avi"
    assert write(path, pics) == [1, 1]
    _, packets = probe(path)
    assert [int(p["size"]) for p in packets] == [16 * 3] * 2
    assert np.array_equal(decode(path, 5, 3), np.stack(pics))


@pytest.mark.parametrize("fps,rate", [(25.0, "25/1"), (1.0, "1/1"), (23.976, "24000/1001"),
                                      (59.94, "60000/1001"), (7.5, "15/2"), (14.99, "1499/100")])
def test_frame_rates_kept_as_ratios(tmp_path, fps, rate):
    path = tmp_path / "rate.avi"
    assert write(path, [picture(0)], fps) == [1]
    assert probe(path)[0]["r_frame_rate"] == rate


def stream_header_rate(path):
    """dwRate / dwScale of the file's first stream header, read from its bytes."""
    data = pathlib.Path(path).read_bytes()
    at = data.index(b"strh") + 8
    scale, rate = struct.unpack_from("<II", data, at + 20)
    return "%d/%d" % (rate, scale)


@pytest.mark.parametrize("fps,rate", [
    (Fraction(2997, 125), "2997/125"),            # a float of it would be 24000/1001
    (Fraction(1000000, 66667), "1000000/66667"),  # a float of it would be 15/1
    (Fraction(30000, 1001), "30000/1001"),
    (Fraction(25), "25/1"),
    (Fraction(1, 3 * 10 ** 10), None),            # terms past the header's: as its float
    (23.976, "24000/1001"),                       # floats as before
])
@pytest.mark.parametrize("code", ["FFV1", "XVID"])
def test_a_fraction_is_stored_as_the_exact_rate(tmp_path, fps, rate, code):
    """XVID is MPEG-4 Part 2, whose encoder takes only 16-bit time bases."""
    path = tmp_path / "rate.avi"
    pics = [picture(i) for i in range(3)]
    written = write(path, pics, fps, fourcc(code))
    if rate is None:  # 1/30000000000 fps is no rate the writer can store
        assert written == [0, 0, 0]
        return
    assert written == [1, 1, 1]
    assert stream_header_rate(path) == rate
    _, packets = probe(path)
    assert len(packets) == 3
    reader = vr.new_CAVIFileReader(str(path))
    try:
        assert vr.CAVIFileReader_FPS(reader) == pytest.approx(float(Fraction(rate)), rel=1e-12)
        assert vr.CAVIFileReader_Frames(reader) == 3
    finally:
        vr.delete_CAVIFileReader(reader)


def test_top_left_and_bottom_left_images_give_identical_frames(tmp_path):
    pics = [picture(i) for i in range(3)]
    for origin in (pc.VELIMAGE_ORIGIN_TL, pc.VELIMAGE_ORIGIN_BL):
        assert write(tmp_path / ("o%d.avi" % origin), pics, codec=fourcc("FFV1"),
                     origin=origin) == [1, 1, 1]
    top, bottom = decode(tmp_path / "o0.avi"), decode(tmp_path / "o1.avi")
    assert np.array_equal(top, bottom)
    assert np.array_equal(top, np.stack(pics))


@needs_hook
@pytest.mark.parametrize("code", [0, "MJPG"])
def test_failed_write_leaves_a_dropped_frame(tmp_path, code):
    pics = [picture(i) for i in range(4)]
    path = tmp_path / "drop.avi"
    assert write(path, pics, codec=fourcc(code), fail={1}) == [1, 0, 1, 1]
    stream, packets = probe(path)
    # Four positions; the second holds nothing, the others keep their places.
    assert int(stream["nb_frames"]) == 4
    assert [int(p["pts"]) for p in packets] == [0, 2, 3]
    frames = decode(path)
    assert len(frames) == 3
    bound = 99 if code == 0 else 27
    for got, want in zip(frames, [pics[0], pics[2], pics[3]]):
        assert psnr(got, want) >= bound
    # Our reader agrees: four frames, the dropped one showing the frame before.
    reader = vr.new_CAVIFileReader(str(path))
    try:
        assert vr.CAVIFileReader_Frames(reader) == 4
        for n, want in enumerate([pics[0], pics[0], pics[2], pics[3]]):
            rows = pc.VelImage2pystring(vr.CAVIFileReader_GetFrameN(reader, n))
            assert psnr(np.frombuffer(rows, np.uint8).reshape(H, W, 3), want) >= bound
    finally:
        vr.delete_CAVIFileReader(reader)


@needs_hook
def test_first_write_failing_keeps_later_positions(tmp_path):
    path = tmp_path / "drop0.avi"
    assert write(path, [picture(i) for i in range(3)], fail={0}) == [0, 1, 1]
    stream, packets = probe(path)
    assert int(stream["nb_frames"]) == 3
    assert [int(p["pts"]) for p in packets] == [1, 2]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("code", [0, "MJPG", "FFV1"])
def test_writes_that_do_not_reach_the_disk_report_failure(code):
    # Every write to /dev/full fails with "no space left".
    assert write("/dev/full", [picture(i) for i in range(3)], codec=fourcc(code)) == [0, 0, 0]


def test_empty_writers_append_nothing(tmp_path):
    im = make_image(picture(0))
    try:
        for args in [(str(tmp_path / "missing" / "x.avi"), W, H, 25.0, 0),  # cannot be created
                     (str(tmp_path / "w0.avi"), 0, H, 25.0, -1),            # no size, no codec
                     (str(tmp_path / "none.avi"), W, H, 25.0, fourcc("ABCD")),  # unknown code
                     (str(tmp_path / "fps0.avi"), W, H, 0.0, 0),           # no frame rate
                     (str(tmp_path / "nan.avi"), W, H, float("nan"), 0),
                     (str(tmp_path / "huge.avi"), 30000, 30000, 25.0, 0),  # 2.7 GB a frame
                     (str(tmp_path / "huge2.avi"), 100000, 100000, 25.0, fourcc("MJPG"))]:
            writer = vr.new_CAVIFileWriter(*args)
            assert writer.endswith("_p_CAVIFileWriter")
            assert [vr.CAVIFileWriter_AppendFrame(writer, im) for _ in range(2)] == [0, 0]
            vr.delete_CAVIFileWriter(writer)
        assert not (tmp_path / "missing").exists()
    finally:
        pc.DisposeVelImage(im)


@pytest.mark.parametrize("args", [
    (W, H, 25.0, "ABCD"),           # no compressor for the code
    (30000, 30000, 25.0, 0),        # a size no frame can have
    (W, H, 0.0, 0),                 # no frame rate
    (0, H, 25.0, "MJPG"),           # put off; the first append cannot make the stream
    (W + 1, H, 25.0, "CVID"),       # a width the compressor refuses
], ids=["unknown-code", "huge", "no-rate", "put-off", "refused-width"])
def test_writer_that_writes_nothing_leaves_the_old_file_alone(tmp_path, args):
    old = make_clip(str(tmp_path / "old.avi"), "-c:v", "mjpeg", frames=5)
    before = pathlib.Path(old).read_bytes()
    w, h, fps, code = args
    writer = vr.new_CAVIFileWriter(old, w, h, fps, fourcc(code))
    im = make_image(picture(0))
    try:
        assert vr.CAVIFileWriter_AppendFrame(writer, im) == 0
    finally:
        vr.delete_CAVIFileWriter(writer)
        pc.DisposeVelImage(im)
    assert pathlib.Path(old).read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.avi"]


@pytest.mark.parametrize("how", ["refused", pytest.param("failed", marks=needs_hook)])
def test_writer_whose_every_frame_was_refused_leaves_the_old_file_alone(tmp_path, how):
    old = make_clip(str(tmp_path / "old.avi"), "-c:v", "mjpeg", frames=5)
    before = pathlib.Path(old).read_bytes()
    writer = vr.new_CAVIFileWriter(old, W, H, 25.0, fourcc("MJPG"))
    im = make_image(picture(0, W + 2, H)) if how == "refused" else make_image(picture(0))
    try:
        for _ in range(3):
            if how == "failed":
                vr._FailNextWrite()
            assert vr.CAVIFileWriter_AppendFrame(writer, im) == 0
    finally:
        vr.delete_CAVIFileWriter(writer)
        pc.DisposeVelImage(im)
    assert pathlib.Path(old).read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.avi"]


def test_put_off_stream_is_made_by_the_first_append(tmp_path):
    # Width 0 with a named codec: the file is open (under its temporary name)
    # and waits; the first append creates a 0 x 48 stream, which no compressor
    # takes, so the writer ends empty, and never touches the appended image's
    # rows. Nothing was put in place: the folder is as it was.
    path = tmp_path / "later.avi"
    writer = vr.new_CAVIFileWriter(str(path), 0, H, 25.0, fourcc("MJPG"))
    im = make_image(picture(0))
    try:
        assert [p.name.startswith(".later.avi.") for p in tmp_path.iterdir()] == [True]
        assert [vr.CAVIFileWriter_AppendFrame(writer, im) for _ in range(2)] == [0, 0]
    finally:
        vr.delete_CAVIFileWriter(writer)
        pc.DisposeVelImage(im)
    assert list(tmp_path.iterdir()) == []


def test_images_of_another_geometry_are_refused_without_using_a_position(tmp_path):
    path = tmp_path / "geom.avi"
    writer = vr.new_CAVIFileWriter(str(path), 62, H, 25.0, 0)
    good = make_image(picture(0, 62, H))
    others = [pc.CreateVelImage(63, H), pc.CreateVelImage(62, H + 1),
              pc.CreateVelImage(62, H, pc.VELIMAGE_BGR24, 8, 0, 8),   # widthStep 192, not 188
              pc.CreateVelImage(62, H, pc.VELIMAGE_BGRA32),
              pc.CreateVelImage(62, H, 3, pc.VELIMAGE_DEPTH_16U),
              pc.CreateVelImage(62, H, pc.VELIMAGE_BGR24, 8, 0, 4, 0)]  # no pixels
    try:
        assert [vr.CAVIFileWriter_AppendFrame(writer, im) for im in others] == [0] * len(others)
        assert vr.CAVIFileWriter_AppendFrame(writer, None) == 0
        assert vr.CAVIFileWriter_AppendFrame(writer, good) == 1
    finally:
        vr.delete_CAVIFileWriter(writer)
        for im in others + [good]:
            pc.DisposeVelImage(im)
    stream, packets = probe(path)
    assert int(stream["nb_frames"]) == 1
    assert [int(p["pts"]) for p in packets] == [0]
    assert np.array_equal(decode(path, 62, H)[0], picture(0, 62, H))


def test_null_writer_and_handle_errors(tmp_path):
    im = make_image(picture(0))
    writer = vr.new_CAVIFileWriter(str(tmp_path / "h.avi"), W, H, 25.0, 0)
    try:
        assert vr.CAVIFileWriter_AppendFrame(None, im) == 0
        assert vr.CAVIFileWriter_AppendFrame("NULL", im) == 0
        assert vr.delete_CAVIFileWriter(None) is None
        with pytest.raises(TypeError, match="Type error. Expected _p_VelImage"):
            vr.CAVIFileWriter_AppendFrame(writer, writer)
        with pytest.raises(TypeError, match="Type error. Expected _p_CAVIFileWriter"):
            vr.CAVIFileWriter_AppendFrame(im, im)
        with pytest.raises(TypeError, match="Type error. Expected _p_VelImage"):
            vr.CAVIFileWriter_AppendFrame(writer, pc.VelImage2IplImage(im))
        with pytest.raises(TypeError, match="new_CAVIFileWriter"):
            vr.new_CAVIFileWriter(str(tmp_path / "x.avi"), W)
        with pytest.raises(ValueError):
            vr.new_CAVIFileWriter(str(tmp_path / "a\0b.avi"), W, H, 25.0, 0)
    finally:
        vr.delete_CAVIFileWriter(writer)
        pc.DisposeVelImage(im)


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_file_name_forms(tmp_path, kind):
    path = tmp_path / "näme.avi"
    name = os.fsencode(path) if kind is bytes else kind(path)
    writer = vr.new_CAVIFileWriter(name, W, H, 25.0, 0)
    im = make_image(picture(0))
    assert vr.CAVIFileWriter_AppendFrame(writer, im) == 1
    vr.delete_CAVIFileWriter(writer)
    pc.DisposeVelImage(im)
    assert int(probe(path)[0]["nb_frames"]) == 1


def test_name_is_a_plain_path_not_a_protocol(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert write("pipe:1", [picture(0)]) == [1]
    assert int(probe(tmp_path / "pipe:1")[0]["nb_frames"]) == 1


def test_frame_from_the_reader_appends_unchanged(tmp_path):
    clip = make_clip(str(tmp_path / "in.avi"), "-c:v", "ffv1", "-pix_fmt", "bgr0", frames=5)
    vr.AVIFileInit()
    reader = vr.new_CAVIFileReader(clip)
    writer = vr.new_CAVIFileWriter(str(tmp_path / "copy.avi"), 64, 48, 25.0, fourcc("FFV1"))
    try:
        read = []
        for n in range(5):
            frame = vr.CAVIFileReader_GetFrameN(reader, n)
            read.append(pc.VelImage2pystring(frame))
            assert vr.CAVIFileWriter_AppendFrame(writer, frame) == 1
    finally:
        vr.delete_CAVIFileWriter(writer)
        vr.delete_CAVIFileReader(reader)
        vr.AVIFileExit()
    copied = decode(tmp_path / "copy.avi")
    original = decode(clip)
    assert np.array_equal(copied, original)
    # The reader's frame is top row first with padded rows: the same pixels.
    for rows, want in zip(read, original):
        assert np.array_equal(np.frombuffer(rows, np.uint8).reshape(48, 192), padded_rows(want))


@needs_hook
@pytest.mark.skipif(bool(os.environ.get("VEL_SANITIZED")),
                    reason="the sanitizer replaces malloc and keeps freed blocks")
def test_writers_release_everything(tmp_path):
    """Every road, written files, failed writes and empty writers, in a loop:
    the C heap must not grow with it."""
    im = make_image(picture(0))
    other = pc.CreateVelImage(W + 1, H)

    def once():
        for code in (0, "MJPG", "XVID"):
            writer = vr.new_CAVIFileWriter(str(tmp_path / "leak.avi"), W, H, 25.0, fourcc(code))
            assert vr.CAVIFileWriter_AppendFrame(writer, im) == 1
            vr._FailNextWrite()
            assert vr.CAVIFileWriter_AppendFrame(writer, im) == 0
            assert vr.CAVIFileWriter_AppendFrame(writer, other) == 0
            assert vr.CAVIFileWriter_AppendFrame(writer, im) == 1
            vr.delete_CAVIFileWriter(writer)
        for args in [(str(tmp_path / "no" / "x.avi"), W, H, 25.0, 0),
                     (str(tmp_path / "later.avi"), 0, H, 25.0, fourcc("MJPG")),
                     (str(tmp_path / "bad.avi"), W, H, 25.0, fourcc("ABCD"))]:
            writer = vr.new_CAVIFileWriter(*args)
            assert vr.CAVIFileWriter_AppendFrame(writer, im) == 0
            vr.delete_CAVIFileWriter(writer)

    try:
        for _ in range(5):
            once()
        before = heap_in_use()
        for _ in range(100):
            once()
        growth = heap_in_use() - before
    finally:
        pc.DisposeVelImage(im)
        pc.DisposeVelImage(other)
    assert growth < 256 * 1024


# ---- What a failed or interrupted writer leaves on disk ----------------------
#
# A full disk for real: a small tmpfs the test mounts (as root), otherwise a
# file-size limit (RLIMIT_FSIZE) in the child that writes. The writing always
# runs in a child process, which reports the appends' results, and
# vidreel.last_error() after the delete where the module has it.

DISK_CHILD = r"""
import json, os, resource, signal, sys
sys.path.insert(0, %(modules)r)
import numpy as np
import pixelcore as pc, vidreel as vr
mode, folder, path = sys.argv[1:4]
frames, size, fill_before, fill_after, kill_after = map(int, sys.argv[4:9])

def fill(written):
    # No byte more fits: the tmpfs is filled up, or no file may grow past the
    # size the writer's file has (0 before it is made).
    if mode == "tmpfs":
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
    else:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        size = os.path.getsize(written) if written else 0
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))

if fill_before:
    fill(None)
writer = vr.new_CAVIFileWriter(path, size, size, 25.0, 0)
im = pc.CreateVelImage(size, size)
results = []
for i in range(frames):
    if i == kill_after:
        os.kill(os.getpid(), signal.SIGKILL)
    pc.pystring2VelImage(im, bytes([i * 40 %% 256]) * pc.VelImage_imageSize_get(im))
    results.append(vr.CAVIFileWriter_AppendFrame(writer, im))
if fill_after:
    fill(path)
if hasattr(vr, "last_error"):
    vr.last_error()
vr.delete_CAVIFileWriter(writer)
error = vr.last_error() if hasattr(vr, "last_error") else None
print(json.dumps({"results": results, "error": error}))
"""


@pytest.fixture
def small_disk(tmp_path):
    """(mode, folder): a 1 MiB tmpfs mounted for the test where it can be, else
    a plain folder whose child writes under a file-size limit."""
    folder = tmp_path / "disk"
    folder.mkdir()
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", str(folder)],
        capture_output=True).returncode == 0
    try:
        yield ("tmpfs" if mounted else "fsize"), folder
    finally:
        if mounted:
            subprocess.run(["umount", "-l", str(folder)], check=True)


def run_writer(mode, folder, path, frames, size=W, fill_before=0, fill_after=0, kill_after=-1):
    """Writes `frames` grey frames (0, 40, 80, ...) of size x size over path in
    a child, which kills itself before frame kill_after when that is not -1."""
    from conftest import MODULE_DIR
    code = DISK_CHILD % {"modules": MODULE_DIR}
    out = subprocess.run([sys.executable, "-c", code, mode, str(folder), str(path), str(frames),
                          str(size), str(fill_before), str(fill_after), str(kill_after)],
                         capture_output=True, text=True, timeout=120)
    if kill_after >= 0:
        assert out.returncode == -signal.SIGKILL, out.stderr
        return None
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def leftovers(folder, name):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("." + name + "."))


def gray_frames(path, size=W):
    """The first byte of every frame the ffmpeg command decodes."""
    return [int(f[0, 0, 0]) for f in decode(path, size, size)]


def test_writer_that_cannot_write_leaves_the_old_file_byte_identical(small_disk):
    mode, folder = small_disk
    old = make_clip(str(folder / "old.avi"), "-c:v", "mjpeg", frames=5)
    before = pathlib.Path(old).read_bytes()
    done = run_writer(mode, folder, old, 3, fill_before=1)
    assert done["results"] == [0, 0, 0]
    assert pathlib.Path(old).read_bytes() == before
    assert leftovers(folder, "old.avi") == []
    if done["error"] is not None:
        assert "old file is left as it was" in done["error"] or "cannot write" in done["error"]


def test_failed_finish_is_reported_and_the_frames_stay_readable(small_disk):
    mode, folder = small_disk
    path = folder / "new.avi"
    # Enough frames that the index (16 bytes a frame) outgrows the slack of
    # the file's last tmpfs page.
    count = 300
    done = run_writer(mode, folder, path, count, size=8, fill_after=1)
    assert done["results"] == [1] * count
    assert leftovers(folder, "new.avi") == []
    # The finish did not get through (the RIFF size it sets last is not the
    # file's), but every frame appended is there.
    data = path.read_bytes()
    assert struct.unpack("<I", data[4:8])[0] != len(data) - 8
    assert gray_frames(path, 8) == [i * 40 % 256 for i in range(count)]
    if done["error"] is not None:
        assert "cannot finish" in done["error"] and "stay readable" in done["error"]


def test_killed_writer_leaves_the_old_file_or_the_frames_written(tmp_path):
    old = make_clip(str(tmp_path / "old.avi"), "-c:v", "mjpeg", frames=5)
    before = pathlib.Path(old).read_bytes()
    # Killed before its first frame: the old file stays, and the new one's
    # temporary file is left beside it.
    run_writer("none", tmp_path, old, 3, kill_after=0)
    assert pathlib.Path(old).read_bytes() == before
    assert len(leftovers(tmp_path, "old.avi")) == 1
    # Killed after three frames: they are in place and decode, with no index.
    run_writer("none", tmp_path, old, 5, kill_after=3)
    assert gray_frames(old) == [0, 40, 80]
