"""The velimage package: videos as numpy frames, image files as arrays, a video
writer, and exceptions that say what went wrong. Fixtures come from Debian's
ffmpeg command; PyAV and Pillow are the independent references."""
import fractions
import os
import random
import subprocess
import sys

import av
import numpy as np
import pytest
from PIL import Image

import media_tools
import velimage


def clip(path, *codec_args, **kw):
    return str(media_tools.make_clip(str(path), *codec_args, **kw))


def decode(path, fmt="rgb24"):
    with av.open(str(path)) as c:
        return [f.to_ndarray(format=fmt) for f in c.decode(video=0)]


@pytest.fixture(scope="module")
def lossless(tmp_path_factory):
    """Two lossless clips of 62 x 46 (odd row bytes): AVI and QuickTime."""
    folder = tmp_path_factory.mktemp("videos")
    return {"avi": clip(folder / "raw.avi", "-c:v", "rawvideo", "-pix_fmt", "bgr24",
                        size="62x46", frames=12),
            "mov": clip(folder / "png.mov", "-c:v", "png", size="62x46", frames=12)}


def picture(h=5, w=7, channels=3, seed=0):
    """A small picture without symmetry: every sample differs from its neighbours."""
    shape = (h, w) if channels == 1 else (h, w, channels)
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.mark.parametrize("container", ["avi", "mov"])
@pytest.mark.parametrize("kind", ["avi", "movie"])
def test_frames_by_number_match_an_independent_decode(lossless, container, kind):
    path = lossless[container]
    ref = decode(path)
    with velimage.open_video(path, kind=kind) as video:
        assert len(video) == 12 and video.size == (62, 46)
        assert video.fps == 25 and isinstance(video.fps, fractions.Fraction)
        assert video.duration == pytest.approx(12 / 25)
        order = list(range(12)) * 2
        random.Random(3).shuffle(order)
        for n in order:
            frame = video[n]
            assert frame.shape == (46, 62, 3) and frame.dtype == np.uint8
            assert frame.flags.c_contiguous and frame.flags.writeable
            assert np.array_equal(frame, ref[n]), n
        assert np.array_equal(video[-1], ref[11]) and np.array_equal(video[-12], ref[0])
        assert [f.tobytes() for f in video[1:9:3]] == [ref[n].tobytes() for n in (1, 4, 7)]
        assert [f.tobytes() for f in video] == [r.tobytes() for r in ref]
        assert np.array_equal(video.at(0.41), ref[10])  # 0.41 s x 25 = frame 10.25
        for bad in (12, -13):
            with pytest.raises(IndexError):
                video[bad]
        with pytest.raises(IndexError):
            video.at(0.48)
        with pytest.raises(TypeError, match="frame index.*str"):
            video["1"]


def test_bgr_order_and_views(lossless):
    ref = decode(lossless["avi"], "bgr24")
    with velimage.open_video(lossless["avi"], order="bgr", copy=False) as video:
        first = video[2]
        assert np.array_equal(first, ref[2]) and not first.flags.writeable
        kept = first.copy()
        second = video[5]
        assert np.array_equal(second, ref[5])
        # A view shows the reader's frame image: the next frame replaces it.
        if np.shares_memory(first, second):
            assert np.array_equal(first, ref[5])
        assert np.array_equal(kept, ref[2])


def test_exact_rates_and_life(tmp_path):
    path = clip(tmp_path / "ntsc.avi", "-c:v", "mjpeg", rate="30000/1001", frames=3)
    video = velimage.open_video(path)
    assert video.fps == fractions.Fraction(30000, 1001)
    assert "3 frames" in repr(video)
    video.close()
    video.close()
    with pytest.raises(ValueError, match="closed"):
        video[0]
    with pytest.raises(ValueError, match="closed"):
        len(video)


@pytest.mark.parametrize("opener", [velimage.open_video, velimage.read_image])
def test_files_that_cannot_be_read_raise_with_the_reason(tmp_path, opener):
    text = tmp_path / "notes.avi"
    text.write_text("not a video, not a picture\n" * 20)
    with pytest.raises(FileNotFoundError) as e:
        opener(tmp_path / "missing.avi")
    assert e.value.filename == str(tmp_path / "missing.avi")
    with pytest.raises(IsADirectoryError):
        opener(tmp_path)
    with pytest.raises(ValueError, match="notes.avi"):
        opener(text)
    with pytest.raises(TypeError, match="path must be .*not int"):
        opener(3)


def test_wrong_arguments_name_themselves(lossless):
    with pytest.raises(ValueError, match="kind"):
        velimage.open_video(lossless["avi"], kind="mpeg")
    with pytest.raises(ValueError, match="order"):
        velimage.open_video(lossless["avi"], order="rbg")
    with pytest.raises(TypeError, match="copy"):
        velimage.open_video(lossless["avi"], copy="no")


def strided_layouts(pic):
    """The same picture in layouts a caller may hand over: one copy must serve all."""
    wide = np.zeros((pic.shape[0] * 2, pic.shape[1] * 3) + pic.shape[2:], np.uint8)
    wide[::2, ::3] = pic
    return {"contiguous": pic, "fortran": np.asfortranarray(pic), "strided": wide[::2, ::3],
            "flipped twice": pic[::-1][::-1], "padded rows": np.pad(pic, [(0, 0), (0, 5)] +
                                                              [(0, 0)] * (pic.ndim - 2))[:, :pic.shape[1]]}


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("layout", ["contiguous", "fortran", "strided", "flipped twice", "padded rows"])
def test_images_round_trip_through_files(tmp_path, channels, layout):
    pic = picture(5, 7, channels, seed=channels)
    given = strided_layouts(pic)[layout]
    path = tmp_path / "pic.png"
    velimage.write_image(path, given)
    with Image.open(path) as im:
        assert im.mode == {1: "L", 3: "RGB", 4: "RGBA"}[channels]
        written = np.asarray(im.convert("RGBA" if channels == 4 else "RGB"))
    expected = np.repeat(pic[:, :, None], 3, axis=2) if channels == 1 else pic
    assert np.array_equal(written, expected)
    back = velimage.read_image(path)
    assert back.shape == (5, 7, 3) and np.array_equal(back, expected[:, :, :3])
    assert np.array_equal(velimage.read_image(path, order="bgr"), expected[:, :, 2::-1])


# Extension, options, whether the file holds grey (else colour with equal
# components), whether it keeps the pixels exactly.
GREY_SAVES = [("png", {}, True, True), ("png", {"compression": 9}, True, True),
              ("tif", {"compression": "lzw"}, True, True), ("bmp", {}, True, True),
              ("pgm", {}, True, True), ("jpg", {"quality": 95}, True, False),
              ("ppm", {}, False, True), ("webp", {"quality": 90}, False, False)]


@pytest.mark.parametrize("ext,options,grey,exact", GREY_SAVES,
                         ids=["%s%s" % (c[0], c[1] or "") for c in GREY_SAVES])
def test_grey_arrays_saved_as_grey_where_the_format_has_it(tmp_path, ext, options, grey, exact):
    y, x = np.mgrid[0:24, 0:33]
    pic = (x * 7 + y * 3).astype(np.uint8)  # smooth enough for JPEG, no symmetry
    for shape in ((24, 33), (24, 33, 1)):
        path = tmp_path / ("g%d.%s" % (len(shape), ext))
        velimage.write_image(path, pic.reshape(shape), **options)
        with Image.open(path) as im:
            assert im.mode == ("L" if grey else "RGB"), shape
            got = np.asarray(im.convert("L"))
            if not grey:
                rgb = np.asarray(im).astype(int)
                assert np.abs(rgb - rgb[:, :, :1]).max() <= (0 if exact else 3)
        if exact:
            assert np.array_equal(got, pic)
        else:
            assert np.abs(got.astype(int) - pic).mean() < 2


def test_bgr_arrays_and_odd_widths(tmp_path):
    pic = picture(3, 13, 3)
    velimage.write_image(tmp_path / "bgr.bmp", pic, order="bgr")
    with Image.open(tmp_path / "bgr.bmp") as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), pic[:, :, ::-1])


@pytest.mark.parametrize("array,error,message", [
    (np.zeros((4, 4), np.float32), ValueError, "uint8"),
    (np.zeros((4, 4, 2), np.uint8), ValueError, "shape"),
    (np.zeros((0, 4, 3), np.uint8), ValueError, "empty"),
    (np.zeros((2, 2, 2, 3), np.uint8), ValueError, "shape"),
    ("pixels", TypeError, "array must be a numpy array, not str"),
])
def test_arrays_that_cannot_be_pictures(tmp_path, array, error, message):
    with pytest.raises(error, match=message):
        velimage.write_image(tmp_path / "x.png", array)
    assert not os.listdir(tmp_path)


def test_saving_where_the_format_or_folder_refuses(tmp_path):
    with pytest.raises(ValueError, match="extension"):
        velimage.write_image(tmp_path / "x.unknown", picture())
    with pytest.raises(ValueError, match="GIF"):
        velimage.write_image(tmp_path / "x.gif", picture())
    with pytest.raises(FileNotFoundError):
        velimage.write_image(tmp_path / "no" / "x.png", picture())
    with pytest.raises(ValueError, match="quality applies"):
        velimage.write_image(tmp_path / "x.png", picture(), quality=50)
    with pytest.raises(ValueError, match="compression for TIFF"):
        velimage.write_image(tmp_path / "x.tif", picture(), compression="zip")
    with pytest.raises(ValueError, match="0..9"):
        velimage.write_image(tmp_path / "x.png", picture(), compression=10)
    assert not os.listdir(tmp_path)


def saves_with_flags():
    import pixelfile
    import pixelcore
    image = pixelcore.CreateVelImage(2, 2)
    try:
        pixelfile.SaveVelImage(os.devnull + ".png", image, 0)
        return True
    except TypeError:
        return False
    finally:
        pixelcore.DisposeVelImage(image)


@pytest.mark.skipif(not saves_with_flags(), reason="SaveVelImage takes no flags in this build")
def test_quality_and_compression_reach_the_encoder(tmp_path):
    pic = np.asarray(Image.effect_mandelbrot((160, 120), (-2, -1.2, 1, 1.2), 60).convert("RGB"))
    sizes = {}
    for name, options in [("q95.jpg", {"quality": 95}), ("q20.jpg", {"quality": 20}),
                          ("z0.png", {"compression": 0}), ("z9.png", {"compression": 9}),
                          ("none.tif", {"compression": "none"}), ("lzw.tif", {"compression": "lzw"})]:
        velimage.write_image(tmp_path / name, pic, **options)
        sizes[name] = os.path.getsize(tmp_path / name)
    assert sizes["q20.jpg"] < sizes["q95.jpg"]
    assert sizes["z9.png"] < sizes["z0.png"] and sizes["lzw.tif"] < sizes["none.tif"]
    for name in ("z0.png", "z9.png", "none.tif", "lzw.tif"):
        assert np.array_equal(velimage.read_image(tmp_path / name), pic), name
    with Image.open(tmp_path / "q95.jpg") as im:
        assert np.abs(np.asarray(im).astype(int) - pic).mean() < 4


@pytest.mark.skipif(not saves_with_flags(), reason="SaveVelImage takes no flags in this build")
def test_each_tiff_compression_is_the_one_named(tmp_path):
    """The package's TIFF names map to pixelfile's flags; Pillow reads which coding each file has."""
    pic = picture(40, 30, 3)
    pillow_names = {"none": "raw", "packbits": "packbits", "deflate": "tiff_deflate",
                    "adobe_deflate": "tiff_adobe_deflate", "lzw": "tiff_lzw", "jpeg": "jpeg"}
    for ours, pillows in pillow_names.items():
        path = tmp_path / (ours + ".tif")
        velimage.write_image(path, pic, compression=ours)
        with Image.open(path) as im:
            assert im.info["compression"] == pillows, ours


def test_video_writer_round_trip(tmp_path):
    pics = [picture(46, 62, 3, seed=s) for s in range(5)]
    path = tmp_path / "out.avi"
    with velimage.VideoWriter(path, fractions.Fraction(30000, 1001), fourcc="FFV1") as out:
        for n, pic in enumerate(pics):
            out.write(pic if n % 2 else np.asfortranarray(pic))
        with pytest.raises(ValueError, match="frame is 61x46, the video 62x46"):
            out.write(pics[0][:, :61])
    assert [f.tobytes() for f in decode(path)] == [p.tobytes() for p in pics]
    with av.open(str(path)) as c:
        assert c.streams.video[0].average_rate == fractions.Fraction(30000, 1001)
    with velimage.open_video(path) as video:
        assert len(video) == 5 and video.fps == fractions.Fraction(30000, 1001)
    grey = tmp_path / "grey.avi"
    with velimage.VideoWriter(grey, 25, fourcc="DIB ", size=(7, 5)) as out:
        out.write(picture(5, 7, 1))
        out.write(picture(5, 7, 4))
    with velimage.open_video(grey) as video:
        assert np.array_equal(video[0], np.repeat(picture(5, 7, 1)[:, :, None], 3, axis=2))
        assert np.array_equal(video[1], picture(5, 7, 4)[:, :, :3])


@pytest.mark.parametrize("fourcc", ["MJPG", "XVID"])
def test_video_writer_quality_is_a_percentage(tmp_path, fourcc):
    pic = np.asarray(Image.effect_mandelbrot((64, 48), (-2, -1.2, 1, 1.2), 60).convert("RGB"))
    sizes, error = {}, {}
    for quality in (None, 90, 100, 30):
        path = tmp_path / ("q%s.avi" % quality)
        with velimage.VideoWriter(path, 25, fourcc=fourcc, quality=quality) as out:
            for _ in range(3):
                out.write(pic)
        sizes[quality] = os.path.getsize(path)
        error[quality] = max(np.abs(f.astype(int) - pic).mean() for f in decode(path))
    assert (tmp_path / "qNone.avi").read_bytes() == (tmp_path / "q90.avi").read_bytes()
    assert sizes[100] > sizes[90] > sizes[30]
    assert error[100] <= error[90] < error[30]


@pytest.mark.parametrize("quality,error", [(-1, ValueError), (101, ValueError),
                                           (float("nan"), ValueError), (True, TypeError),
                                           ("90", TypeError)])
def test_video_writer_refuses_a_bad_quality(tmp_path, quality, error):
    with pytest.raises(error, match="quality"):
        velimage.VideoWriter(tmp_path / "x.avi", 25, quality=quality)
    assert not (tmp_path / "x.avi").exists()


def test_video_writer_refuses_instead_of_leaving_an_empty_file(tmp_path):
    path = tmp_path / "x.avi"
    with pytest.raises(ValueError):
        with velimage.VideoWriter(path, 25, fourcc="ABCD") as out:
            out.write(picture(8, 8))
    assert not path.exists()
    with pytest.raises(TypeError, match="fourcc"):
        velimage.VideoWriter(path, 25, fourcc="MJPEG")
    with pytest.raises(ValueError, match="fps"):
        velimage.VideoWriter(path, 0)
    out = velimage.VideoWriter(path, 25)
    out.close()
    out.close()
    with pytest.raises(ValueError, match="closed"):
        out.write(picture(8, 8))
    assert not path.exists()


@pytest.mark.parametrize("fourcc, answer", [("dialog", ("OSError", "ValueError")), (None, ("written",))])
def test_video_writer_asks_on_the_terminal_only_when_told(tmp_path, fourcc, answer):
    """fourcc="dialog" asks on the terminal, and a process without one gets an error;
    None is the default compressor and never waits on a terminal."""
    code = ("import sys, numpy, velimage\n"
            "try:\n"
            "    with velimage.VideoWriter(sys.argv[1], 25, fourcc=%r) as out:\n"
            "        out.write(numpy.zeros((8, 8, 3), numpy.uint8))\n"
            "    print('written')\n"
            "except OSError as e:\n"
            "    print('OSError', e.errno)\n"
            "except ValueError as e:\n"
            "    print('ValueError', e)\n") % (fourcc,)
    path = tmp_path / "asked.avi"
    res = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, start_new_session=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert res.stdout.startswith(answer), res.stdout + res.stderr
    if fourcc is None:
        with av.open(str(path)) as c:
            assert c.streams.video[0].codec_context.name == "mjpeg"
    else:
        assert not path.exists()
