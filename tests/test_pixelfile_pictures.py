"""Files whose pictures FreeImage alone gets wrong, made at test time by hand
(byte by byte, from the formats' own layouts), Pillow and ImageMagick: first
frames on their canvas, 32-bit Sun rasters, cursors, palette PNGs that name
colours they lack. Each is checked against an independent decoder."""
import io
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest
from PIL import Image

import pixelcore as pc
import pixelfile as pf
import media_tools

CONVERT = shutil.which("convert")
needs_convert = pytest.mark.skipif(CONVERT is None, reason="ImageMagick's convert is not installed")
WX_IMAGES = "/usr/share/doc/wx3.2-examples/examples/samples/image"


def load(path):
    """The loaded picture, top row first, red, green, blue; None when refused."""
    handle = pf.LoadVelImage(str(path), pc.VELIMAGE_RGB24, 1, pc.VELIMAGE_ORIGIN_TL)
    if handle is None:
        return None
    try:
        w, h = pc.VelImage_width_get(handle), pc.VelImage_height_get(handle)
        return np.frombuffer(pc.VelImage2pystring(handle), np.uint8).reshape(h, w, 3).copy()
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


def pillow(path):
    with Image.open(path) as im:
        im.seek(0)
        return np.array(im.convert("RGB"))


def imagemagick(path, width, height, *options):
    out = subprocess.run([CONVERT, str(path) + "[0]", *options, "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(out, np.uint8).reshape(height, width, 3)


def frame_picture(w=13, h=9):
    """Asymmetric: a ramp, a yellow bar and one odd pixel."""
    pic = np.zeros((h, w, 3), np.uint8)
    pic[..., 0] = np.linspace(20, 250, w, dtype=np.uint8)
    pic[..., 2] = np.linspace(200, 10, h, dtype=np.uint8)[:, None]
    pic[1:3, 2:9] = (255, 255, 0)
    pic[h - 2, w - 3] = (0, 255, 255)
    return pic


# ------------------------------------------------------- first frame on its canvas

def offset_gif(path, background_index=None):
    """A 13 x 9 frame at (5, 7) of a 40 x 30 screen, by ImageMagick."""
    src = path.with_suffix(".png")
    Image.fromarray(frame_picture()).save(src)
    subprocess.run([CONVERT, str(src), "-colors", "16", "-repage", "40x30+5+7", str(path)], check=True)
    if background_index is not None:
        data = bytearray(path.read_bytes())
        data[11] = background_index
        path.write_bytes(bytes(data))
    return path


def riff_chunk(tag, data):
    return tag + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def animated_webp(path, frames, canvas=(40, 30), background=(10, 200, 30, 255)):
    """An animated WebP built chunk by chunk; each frame's bitstream is
    Pillow's lossless coding of it. frames: (RGB or RGBA array, (x, y), blend)."""
    le24 = lambda v: v.to_bytes(3, "little")  # noqa: E731
    body = riff_chunk(b"VP8X", struct.pack("<I", 0x12) + le24(canvas[0] - 1) + le24(canvas[1] - 1))
    r, g, b, a = background
    body += riff_chunk(b"ANIM", bytes([b, g, r, a]) + b"\0\0")
    for pic, (x, y), blend in frames:
        buf = io.BytesIO()
        Image.fromarray(pic).save(buf, "WEBP", lossless=True)
        h, w = pic.shape[:2]
        head = le24(x // 2) + le24(y // 2) + le24(w - 1) + le24(h - 1) + le24(100)
        body += riff_chunk(b"ANMF", head + bytes([0 if blend else 2]) + buf.getvalue()[12:])
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body)
    return path


@needs_convert
def test_gif_first_frame_on_its_screen(tmp_path):
    # Pillow and ImageMagick agree while the background is colour 0.
    path = offset_gif(tmp_path / "offset.gif")
    got = load(path)
    assert got.shape == (30, 40, 3)
    assert np.array_equal(got, pillow(path))
    assert np.array_equal(got, imagemagick(path, 40, 30, "-coalesce"))
    # Another background colour: the screen shows it, as ImageMagick draws it
    # (Pillow fills with colour 0 whatever the file says).
    path = offset_gif(tmp_path / "background.gif", background_index=3)
    assert np.array_equal(load(path), imagemagick(path, 40, 30, "-coalesce"))


def test_animated_webp_first_frame_on_its_canvas(tmp_path):
    rgba = np.dstack([frame_picture(), np.full((9, 13), 255, np.uint8)])
    rgba[4, 3:6, 3] = 0      # transparent: the first frame is not blended, its colour stays
    rgba[5, 3:6, 3] = 128
    for blend in (True, False):
        path = animated_webp(tmp_path / ("blend%d.webp" % blend),
                             [(rgba, (6, 8), blend), (frame_picture(), (0, 0), True)])
        got = load(path)
        assert got.shape == (30, 40, 3)
        assert np.array_equal(got, pillow(path)), "blend %s" % blend


@pytest.mark.skipif(not media_tools.has_encoder("libwebp_anim"), reason="ffmpeg has no libwebp_anim")
def test_animated_webp_from_libwebps_encoder(tmp_path):
    # libwebp's animation encoder (through ffmpeg) crops the first frame to
    # what is not transparent: a 13 x 9 frame at (6, 8) of a 40 x 30 canvas.
    for i in range(3):
        rgba = np.zeros((30, 40, 4), np.uint8)
        rgba[8 + i:17 + i, 6:19] = (200, 50 + 40 * i, 30, 255)
        Image.fromarray(rgba).save(tmp_path / ("f%d.png" % i))
    path = tmp_path / "anim.webp"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-framerate", "5", "-i", str(tmp_path / "f%d.png"),
                    "-c:v", "libwebp_anim", "-lossless", "1", str(path)], check=True)
    assert path.read_bytes().find(b"ANMF") > 0
    got = load(path)
    assert got.shape == (30, 40, 3)
    assert np.array_equal(got, pillow(path))
    assert (got[8:17, 6:19] == (200, 50, 30)).all() and got.sum() == 9 * 13 * 280


def test_canvas_far_larger_than_the_file_can_fill_is_refused(tmp_path):
    path = animated_webp(tmp_path / "huge.webp", [(frame_picture(), (0, 0), True)],
                         canvas=(60000, 60000))
    assert load(path) is None
    assert "canvas of 60000 x 60000" in pf.last_error()


# ------------------------------------------------------- Sun raster

def sun_rle(data):
    out, i = bytearray(), 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i] and j - i < 256:
            j += 1
        if j - i >= 3:
            out += bytes([0x80, j - i - 1, data[i]])
        else:
            out += b"".join(b"\x80\x00" if data[k] == 0x80 else bytes([data[k]]) for k in range(i, j))
        i = j
    return bytes(out)


def sun_raster(path, pic, depth, kind):
    """Rows padded to 16 bits; kind 1 blue first, 2 the same run-length coded, 3 red first;
    32-bit pixels lead with a pad byte."""
    h, w, _ = pic.shape
    rows = []
    for y in range(h):
        px = pic[y] if kind == 3 else pic[y][:, ::-1]
        if depth == 32:
            px = np.concatenate([np.full((w, 1), 0x55, np.uint8), px], axis=1)
        row = px.tobytes()
        rows.append(row + b"\0" * (len(row) % 2))
    data = b"".join(rows)
    if kind == 2:
        data = sun_rle(data)
    path.write_bytes(struct.pack(">8I", 0x59A66A95, w, h, depth, len(data), kind, 0, 0) + data)
    return path


@pytest.mark.parametrize("depth", [24, 32])
@pytest.mark.parametrize("kind", [1, 2, 3])
@pytest.mark.parametrize("width", [16, 17, 61])
def test_sun_raster_pixels(tmp_path, depth, kind, width):
    pic = np.random.default_rng(width).integers(0, 256, (9, width, 3), dtype=np.uint8)
    pic[:, : width // 2] = (200, 30, 90)  # runs for the run-length coding
    path = sun_raster(tmp_path / "r.ras", pic, depth, kind)
    assert np.array_equal(load(path), pic)


@needs_convert
@pytest.mark.parametrize("kind", ["truecolor", "truecoloralpha", "palette", "grayscale", "bilevel"])
def test_sun_rasters_written_by_imagemagick(tmp_path, kind):
    src, path = tmp_path / "src.png", tmp_path / "im.ras"
    Image.fromarray(np.kron(frame_picture(), np.ones((3, 3, 1), np.uint8))[:, :37]).save(src)
    subprocess.run([CONVERT, str(src), "-type", kind, "sun:" + str(path)], check=True)
    assert np.array_equal(load(path), imagemagick(path, 37, 27))


# ------------------------------------------------------- XBM

@needs_convert
def test_xbm_pixels_are_imagemagicks(tmp_path):
    # Set bits are the foreground, black on white, as X11 and ImageMagick draw
    # them (Pillow shows them white: the corpus test compares inverted).
    src, path = tmp_path / "src.png", tmp_path / "m.xbm"
    Image.fromarray(frame_picture(61, 37)).save(src)
    subprocess.run([CONVERT, str(src), "-monochrome", str(path)], check=True)
    # smile.xbm from wx3.2-examples, treeview.xbm from blt, where installed.
    for p in (path, WX_IMAGES + "/smile.xbm", "/usr/lib/blt2.5/treeview.xbm"):
        try:
            expected = imagemagick(p, *Image.open(p).size)
        except FileNotFoundError:
            continue
        assert np.array_equal(load(p), expected), p


# ------------------------------------------------------- cursors

def test_cursor_reads_as_an_icon(tmp_path):
    path = WX_IMAGES + "/horse.cur"  # wx3.2-examples
    try:
        with Image.open(path) as im:
            expected = np.array(im.convert("RGB"))
    except FileNotFoundError:
        pytest.skip("wx3.2-examples is not installed")
    assert np.array_equal(load(path), expected)
    # The same bytes with an icon's type load the same picture.
    icon = bytearray(open(path, "rb").read())
    icon[2] = 1
    (tmp_path / "horse.ico").write_bytes(bytes(icon))
    assert np.array_equal(load(tmp_path / "horse.ico"), expected)


# ------------------------------------------------------- palette PNG

def png_chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def palette_png(path, width, depth, rows, entries, trns=None):
    head = struct.pack(">IIBBBBB", width, len(rows), depth, 3, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", head)
    data += png_chunk(b"PLTE", bytes(range(3 * entries)))
    if trns:
        data += png_chunk(b"tRNS", trns)
    data += png_chunk(b"IDAT", zlib.compress(b"".join(b"\0" + bytes(r) for r in rows)))
    path.write_bytes(data + png_chunk(b"IEND", b""))
    return path


@pytest.mark.parametrize("depth,rows,entries,trns,bad", [
    (8, [[0, 1, 2, 3], [3, 2, 1, 0]], 4, None, None),
    (8, [[0, 1, 2, 3], [3, 2, 1, 9]], 4, None, 9),
    (8, [[0, 1, 2, 3], [3, 2, 1, 9]], 4, b"\x00\x80", 9),
    (4, [[0x01, 0x23], [0x32, 0x1F]], 4, None, 15),
    (1, [[0xFE]], 1, None, 1),
], ids=["fits", "8-bit", "with-tRNS", "4-bit", "1-bit"])
def test_palette_png_pixels_past_the_palette_are_refused(tmp_path, depth, rows, entries, trns, bad):
    width = 4 if depth >= 4 else 8
    path = palette_png(tmp_path / "p.png", width, depth, rows, entries, trns)
    got = load(path)
    if bad is None:
        assert np.array_equal(got, pillow(path))
    else:
        assert got is None
        assert pf.last_error() == "damaged PNG: a pixel names colour %d of a palette of %d" % (bad, entries)
