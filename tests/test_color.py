"""Colour matrix and range: YUV video is converted with the matrix and range its
tags name, as ffmpeg converts it, and the AVI writer tags what it wrote.

The reference is the ffmpeg command's own conversion to bgr24, which reads the
same tags, with our swscale flags (bilinear: its default, bicubic, upsamples
the chroma of 10-bit and 4:4:4 pictures otherwise, a few levels at colour
edges), so the frames must be equal byte for byte. A second ffmpeg conversion
that ignores the tags (BT.601, the range the pixel format alone implies)
stands for the wrong matrix: each tagged fixture must tell the two apart, or it
proves nothing."""
import subprocess

import pytest

import media_tools

vidreel = pytest.importorskip("vidreel")
pixelcore = pytest.importorskip("pixelcore")
np = pytest.importorskip("numpy")

FRAMES = 3

TAGS_709 = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]
TAGS_2020 = ["-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10"]

# (file, encoder arguments, size, range a tag-blind conversion would use)
CASES = [
    ("untagged.avi", ["-c:v", "libx264", "-pix_fmt", "yuv420p"], "320x240", "tv"),
    ("bt709.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", *TAGS_709], "320x240", "tv"),
    ("bt709.avi", ["-c:v", "libx264", "-pix_fmt", "yuv420p", *TAGS_709], "320x240", "tv"),
    # A width off swscale's vector width: through the converter's own rows.
    ("bt709_narrow.mkv", ["-c:v", "libx264", "-pix_fmt", "yuv420p", *TAGS_709], "90x60", "tv"),
    ("bt709_444.mkv", ["-c:v", "libx264", "-pix_fmt", "yuv444p", *TAGS_709], "96x64", "tv"),
    ("bt709.mpg", ["-c:v", "mpeg2video", "-q:v", "2", *TAGS_709], "320x240", "tv"),
    # HEVC's decoder keeps yuv420p and says full range in the tag alone.
    ("bt2020_full.mp4", ["-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt",
                         "yuv420p", *TAGS_2020, "-color_range", "pc"], "320x240", "tv"),
    # What HDR phones record: 10-bit HEVC, BT.2020.
    ("bt2020_10bit.mkv", ["-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt",
                          "yuv420p10le", *TAGS_2020], "640x360", "tv"),
    ("bt709_limited.mkv", ["-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt",
                           "yuv420p", *TAGS_709], "160x96", "tv"),
    ("full601.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-color_range", "pc"],
     "320x240", "pc"),
    ("mjpeg.avi", ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "3"], "160x120", "pc"),
]
UNTAGGED = {"untagged.avi", "full601.mp4", "mjpeg.avi"}


def bgr24(path, size, *extra):
    """ffmpeg's conversion of every frame, with the readers' scaler."""
    w, h = map(int, size.split("x"))
    return media_tools.bgr24_frames(path, w, h, "-sws_flags", "bilinear", *extra)


def read_all(path):
    reader = vidreel.new_CAVIFileReader(str(path))
    try:
        assert vidreel.CAVIFileReader_IsOpen(reader) == 1
        return np.stack([media_tools.pixels(vidreel.CAVIFileReader_GetFrameN(reader, k))
                         for k in range(vidreel.CAVIFileReader_Frames(reader))])
    finally:
        vidreel.delete_CAVIFileReader(reader)


def errors(a, b):
    d = np.abs(a.astype(np.int16) - b.astype(np.int16))
    return float(d.mean()), int(d.max())


@pytest.mark.parametrize("name,args,size,blind_range", CASES, ids=[c[0] for c in CASES])
def test_frames_equal_ffmpegs_conversion_of_the_tags(tmp_path, name, args, size, blind_range):
    if "libx265" in args and not media_tools.has_encoder("libx265"):
        pytest.skip("no libx265 encoder")
    path = tmp_path / name
    media_tools.ffmpeg("-f", "lavfi", "-i", media_tools.moving_source(size), "-frames:v", FRAMES,
                       *args, path)
    want = bgr24(path, size)
    got = read_all(path)
    assert got.shape == want.shape
    # The same swscale, flags and tables: byte for byte.
    mean, worst = errors(got, want)
    assert (mean, worst) == (0.0, 0), "mean error %.2f, max %d levels" % (mean, worst)
    blind = bgr24(path, size, "-vf",
                  "scale=in_color_matrix=bt601:in_range=%s:flags=bilinear" % blind_range)
    mean, worst = errors(blind, want)
    if name in UNTAGGED:
        assert worst == 0
    else:
        assert mean > 1.0 and worst > 15, "the fixture does not show the matrix"


# (code, pixel format, range the file says)
WRITTEN = [
    (b"H264", "yuv420p", "tv"),
    (b"MPG2", "yuv420p", "tv"),
    (b"MJPG", "yuvj420p", "pc"),
]


@pytest.mark.parametrize("code,pix_fmt,color_range", WRITTEN, ids=[w[0].decode() for w in WRITTEN])
def test_writer_tags_the_matrix_and_range_it_converted_with(tmp_path, code, pix_fmt, color_range):
    size, w, h = "160x120", 160, 120
    source = media_tools.bgr24_frames(media_tools.moving_source(size), w, h, "-frames:v", FRAMES,
                                      input_args=("-f", "lavfi"))
    path = tmp_path / ("written_%s.avi" % code.decode())
    writer = vidreel.new_CAVIFileWriter(str(path), w, h, 25.0, int.from_bytes(code, "little"))
    if writer is None:
        pytest.skip("no %s encoder" % code.decode())
    frame = pixelcore.CreateVelImage(w, h)
    try:
        for picture in source:
            pixelcore.pystring2VelImage(frame, picture.tobytes())
            assert vidreel.CAVIFileWriter_AppendFrame(writer, frame) == 1
    finally:
        vidreel.delete_CAVIFileWriter(writer)
        pixelcore.DisposeVelImage(frame)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=pix_fmt,color_space,color_range", "-of", "default=nw=1",
                            str(path)], capture_output=True, text=True, check=True).stdout
    facts = dict(line.split("=", 1) for line in probe.split())
    assert facts["pix_fmt"] == pix_fmt
    assert facts["color_space"] in ("smpte170m", "bt470bg")  # both are BT.601's matrix
    assert facts["color_range"] == color_range
    # Players that read the tags show what we read, and that is the picture written.
    shown = bgr24(path, size)
    assert np.array_equal(read_all(path), shown)
    assert errors(shown, source)[0] < 3.0


@pytest.mark.parametrize("name", ["bt709.mp4", "bt2020_full.mp4"])
def test_movie_frames_equal_ffmpegs_conversion_of_the_tags(tmp_path, name):
    filmscan = pytest.importorskip("filmscan")
    _, args, size, _ = next(c for c in CASES if c[0] == name)
    if "libx265" in args and not media_tools.has_encoder("libx265"):
        pytest.skip("no libx265 encoder")
    path = tmp_path / name
    media_tools.ffmpeg("-f", "lavfi", "-i", media_tools.moving_source(size), "-frames:v", FRAMES,
                       *args, path)
    want = bgr24(path, size)[..., ::-1]  # as red, green, blue
    assert filmscan.DoQTInit() == 1
    reader = filmscan.new_QTMovieReader()
    try:
        assert filmscan.SetupQTMovieReader(reader, str(path), pixelcore.VELIMAGE_RGB24) == 1
        image = filmscan.QTMovieReader_vimg_get(reader)
        for k in range(FRAMES):
            if k:
                assert filmscan.QTMR_next(reader) == 1
            mean, worst = errors(media_tools.pixels(image), want[k])
            assert (mean, worst) == (0.0, 0), "frame %d: mean %.2f, max %d" % (k, mean, worst)
    finally:
        filmscan.DisposeQTMovieReader(reader)
        filmscan.QTCleanUp()
