"""pixelfile: image files loaded and saved through FreeImage, checked against
files written and read back by independent tools (Pillow, ImageMagick, OpenCV)."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import pixelcore as pc
import pixelfile as pf
from leak_tools import heap_in_use

CONVERT = shutil.which("convert")
SANITIZED = bool(os.environ.get("VEL_SANITIZED"))

# FreeImage's plug-ins throw and catch C++ exceptions on their failure paths.
# With libasan preloaded into the interpreter, its __cxa_throw interceptor works
# only when libstdc++ is preloaded as well; without it every such throw aborts.
throws_inside_freeimage = pytest.mark.skipif(
    SANITIZED and "libstdc++" not in os.environ.get("LD_PRELOAD", ""),
    reason="sanitizer pass without libstdc++ in LD_PRELOAD")

RGB = pc.VELIMAGE_RGB24
BGR = pc.VELIMAGE_BGR24


# ---------------------------------------------------------------- pictures

def f_picture():
    """6 x 5 red "F" on blue: no symmetry, and an R/B swap shows as colour."""
    pic = np.zeros((5, 6, 3), np.uint8)
    pic[:, :] = (0, 0, 255)
    pic[:, 1] = (255, 0, 0)
    pic[0, 1:5] = (255, 0, 0)
    pic[2, 1:4] = (255, 0, 0)
    return pic


def noise_picture(channels=3, width=13, height=7, seed=1):
    """Odd width, so rows of a 3-byte pixel need padding."""
    rng = np.random.default_rng(seed)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return rng.integers(0, 256, shape, dtype=np.uint8)


# ---------------------------------------------------------------- helpers

def raw_rows(handle):
    """The image's rows as (height, widthStep) bytes, padding included."""
    step = pc.VelImage_widthStep_get(handle)
    data = pc.VelImage2pystring(handle)
    return np.frombuffer(data, np.uint8).reshape(pc.VelImage_height_get(handle), step)


def picture_of(handle):
    """What a user sees in a loaded image: rows put upright by origin, RGB order."""
    width = pc.VelImage_width_get(handle)
    channels = pc.VelImage_nChannels_get(handle)
    pix = raw_rows(handle)[:, :width * channels].reshape(-1, width, channels)
    if pc.VelImage_origin_get(handle) == pc.VELIMAGE_ORIGIN_BL:
        pix = pix[::-1]
    if pc.VelImage_channelSeq_get(handle).startswith("B"):
        pix = pix[:, :, [2, 1, 0] + list(range(3, channels))]
    return pix


def load(path, fmt=BGR, align=4, origin=0):
    handle = pf.LoadVelImage(path, fmt, align, origin)
    assert handle is not None, path
    try:
        return picture_of(handle)
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


FORMATS = {  # channels -> (format code, the memory order of the channels of an RGB(A) picture)
    1: (pc.VELIMAGE_GRAY8, [0]),
    "RGB": (pc.VELIMAGE_RGB24, [0, 1, 2]),
    "BGR": (pc.VELIMAGE_BGR24, [2, 1, 0]),
    "RGBA": (pc.VELIMAGE_RGBA32, [0, 1, 2, 3]),
    "BGRA": (pc.VELIMAGE_BGRA32, [2, 1, 0, 3]),
}


def make_image(picture, kind, origin=0, align=4, pad=0xAB):
    """A pixelcore image holding `picture` (upright, RGB(A) or grey) with rows
    as origin says and junk in the row padding, which must never be read."""
    fmt, order = FORMATS[kind]
    height, width = picture.shape[:2]
    handle = pc.CreateVelImage(width, height, fmt, 8, origin, align)
    pix = picture.reshape(height, width, -1)[:, :, order]
    if origin == pc.VELIMAGE_ORIGIN_BL:
        pix = pix[::-1]
    step = pc.VelImage_widthStep_get(handle)
    rows = np.full((height, step), pad, np.uint8)
    rows[:, :width * len(order)] = pix.reshape(height, -1)
    pc.pystring2VelImage(handle, rows.tobytes())
    return handle


@pytest.fixture
def image():
    """Factory for images disposed of after the test."""
    made = []

    def factory(*args, **kw):
        made.append(make_image(*args, **kw))
        return made[-1]
    yield factory
    for handle in made:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


def save(path, handle):
    """SaveVelImage, asserting that the caller's bytes leave the call unchanged."""
    before = pc.VelImage2pystring(handle) if handle else None
    result = pf.SaveVelImage(str(path), handle)
    if handle:
        assert pc.VelImage2pystring(handle) == before, "caller's image changed"
    return result


def convert(*args):
    if CONVERT is None:
        pytest.skip("ImageMagick convert not installed")
    subprocess.run([CONVERT, *map(str, args)], check=True, capture_output=True)


def tool_decode(path):
    """Pillow's own decode of a file, as RGB."""
    with Image.open(path) as im:
        return np.array(im.convert("RGB"))


# ---------------------------------------------------------------- loading

def pil_writer(mode, ext, **options):
    def write(path, picture):
        im = Image.fromarray(picture)
        if mode in ("L", "1"):
            im = im.convert(mode)
        elif mode == "P":
            im = im.convert("P", palette=Image.ADAPTIVE, colors=64)
        elif mode == "RGBA":
            alpha = noise_picture(1, picture.shape[1], picture.shape[0], seed=9)
            im = Image.fromarray(np.dstack([picture, alpha]))
        im.save(path, **options)
    return ext, write


def im_writer(ext, *options, prefix=""):
    def write(path, picture):
        src = path + ".src.ppm"
        Image.fromarray(picture).save(src)
        convert(src, *options, prefix + path)
    return ext, write


LOAD_CASES = {  # name -> (extension, writer, exact)
    "pil-bmp": (*pil_writer("RGB", "bmp"), True),
    "pil-bmp-1bit": (*pil_writer("1", "bmp"), True),
    "pil-png-1bit": (*pil_writer("1", "png"), True),
    "pil-png-grey": (*pil_writer("L", "png"), True),
    "pil-png-palette": (*pil_writer("P", "png"), True),
    "pil-png-rgb": (*pil_writer("RGB", "png"), True),
    "pil-png-rgba": (*pil_writer("RGBA", "png"), True),
    "pil-jpeg": (*pil_writer("RGB", "jpg", quality=90), False),
    "pil-jpeg-progressive": (*pil_writer("RGB", "jpg", progressive=True), False),
    "pil-tiff": (*pil_writer("RGB", "tif"), True),
    "pil-tiff-lzw": (*pil_writer("RGB", "tif", compression="tiff_lzw"), True),
    "pil-gif": (*pil_writer("P", "gif"), True),
    "pil-tga": (*pil_writer("RGB", "tga"), True),
    "pil-ppm": (*pil_writer("RGB", "ppm"), True),
    "pil-webp-lossless": (*pil_writer("RGB", "webp", lossless=True), True),
    "pil-webp-lossy": (*pil_writer("RGB", "webp", quality=80), True),
    "im-png": (*im_writer("png"), True),
    "im-png-grey": (*im_writer("png", "-colorspace", "Gray"), True),
    "im-bmp": (*im_writer("bmp", prefix="BMP3:"), True),
    "im-bmp-rle8": (*im_writer("bmp", "-type", "Palette", "-compress", "RLE", prefix="BMP3:"), True),
    "im-png-4bit": (*im_writer("png", "-colors", "12", prefix="PNG8:"), True),
    "im-tiff": (*im_writer("tif"), True),
    "im-psd-rle": (*im_writer("psd", "-compress", "RLE"), True),
    "im-psd": (*im_writer("psd", "-compress", "None"), True),
    "im-tga": (*im_writer("tga"), True),
    "im-gif": (*im_writer("gif"), True),
    "im-ppm": (*im_writer("ppm"), True),
    "im-jpeg-progressive": (*im_writer("jpg", "-interlace", "Plane"), False),
    "im-webp-lossless": (*im_writer("webp", "-define", "webp:lossless=true"), True),
}


@pytest.mark.parametrize("case", sorted(LOAD_CASES))
def test_load_matches_independent_decode(tmp_path, case):
    ext, write, exact = LOAD_CASES[case]
    path = str(tmp_path / ("pic." + ext))
    write(path, noise_picture())
    expected = tool_decode(path)
    for fmt in (BGR, RGB):
        for origin in (0, 1):
            got = load(path, fmt, 4, origin)
            assert got.shape == expected.shape
            diff = np.abs(got.astype(int) - expected)
            # JPEG: the same libjpeg decode up to its rounding.
            assert diff.max() <= (0 if exact else 2), (fmt, origin)


def test_load_layout(tmp_path):
    """Defaults, byte orders, origins and zeroed padding, read from the raw bytes."""
    path = str(tmp_path / "f.png")
    Image.fromarray(f_picture()).save(path)
    handle = pf.LoadVelImage(path)
    try:
        assert (pc.VelImage_nChannels_get(handle), pc.VelImage_depth_get(handle)) == (3, 8)
        assert pc.VelImage_channelSeq_get(handle) == "BGR"
        assert pc.VelImage_colorModel_get(handle) == "RGB"
        assert pc.VelImage_align_get(handle) == 4
        assert pc.VelImage_origin_get(handle) == pc.VELIMAGE_ORIGIN_TL
        rows = raw_rows(handle)
        assert rows.shape == (5, 20)
        # First row in memory is the top of the F: blue, then four red pixels, blue.
        assert rows[0, :18].tolist() == [255, 0, 0] + [0, 0, 255] * 4 + [255, 0, 0]
        assert rows[:, 18:].tolist() == [[0, 0]] * 5
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)

    # Memory layout for every byte order and origin, spelled out.
    for fmt, seq, origin in [(RGB, "RGB", 0), (BGR, "BGR", 1), (RGB, "RGB", 1)]:
        handle = pf.LoadVelImage(path, fmt, 8, origin)
        try:
            assert (pc.VelImage_channelSeq_get(handle), pc.VelImage_origin_get(handle)) == (seq, origin)
            rows = raw_rows(handle)
            assert rows.shape == (5, 24) and not rows[:, 18:].any()
            expected = f_picture()
            if origin == 1:
                expected = expected[::-1]  # first row in memory is the bottom
            if fmt == BGR:
                expected = expected[:, :, ::-1]
            assert np.array_equal(rows[:, :18].reshape(5, 6, 3), expected)
        finally:
            pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


@pytest.mark.parametrize("align,step", [(4, 4), (1, 3), (3, 3), (8, 8), (16, 16)])
def test_one_pixel_padding(tmp_path, align, step):
    path = str(tmp_path / "one.png")
    Image.new("RGB", (1, 1), (10, 20, 30)).save(path)
    handle = pf.LoadVelImage(path, BGR, align)
    try:
        assert pc.VelImage_widthStep_get(handle) == step
        assert pc.VelImage2pystring(handle) == bytes([30, 20, 10]) + bytes(step - 3)
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


def cv2_or_skip():
    return pytest.importorskip("cv2")


def write_cv2(path, array):
    cv2 = cv2_or_skip()
    try:
        ok = cv2.imwrite(path, array)
    except cv2.error:
        ok = False
    if not ok:
        pytest.skip("OpenCV cannot write %s" % os.path.basename(path))


def bits_per_sample(path):
    if path.endswith(".png"):
        with open(path, "rb") as f:
            return f.read(25)[24]  # IHDR bit depth
    with Image.open(path) as im:
        bits = im.tag_v2[258]  # TIFF BitsPerSample
    return bits[0] if isinstance(bits, tuple) else bits


def write_deep_cv2(path, values):
    order = [2, 1, 0, 3][:values.shape[2]] if values.shape[2] >= 3 else [0]
    write_cv2(path, np.ascontiguousarray(values[:, :, order]).squeeze())  # OpenCV takes BGR(A)


def write_deep_im(path, values):
    """ImageMagick converts a 16-bit PPM/PGM that holds the values exactly."""
    height, width, channels = values.shape
    src = path + ".src.pnm"
    with open(src, "wb") as f:
        f.write(b"P%d\n%d %d\n65535\n" % (6 if channels == 3 else 5, width, height))
        f.write(values.astype(">u2").tobytes())
    prefix = "PNG48:" if path.endswith(".png") and channels == 3 else ""  # else it may pick 64 bits
    convert(src, "-depth", "16", prefix + path)


@pytest.mark.parametrize("writer,ext,channels", [
    (write_deep_cv2, "png", 3), (write_deep_cv2, "tif", 3), (write_deep_cv2, "png", 4),
    (write_deep_cv2, "tif", 4), (write_deep_cv2, "png", 1), (write_deep_cv2, "tif", 1),
    (write_deep_im, "png", 3), (write_deep_im, "tif", 3), (write_deep_im, "png", 1),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_load_sixteen_bit_keeps_high_byte(tmp_path, writer, ext, channels):
    """48-, 64-bit colour and 16-bit grey files written from known RGB(A) values."""
    rng = np.random.default_rng(channels)
    values = rng.integers(0, 65536, (7, 13, channels), dtype=np.uint16)
    path = str(tmp_path / ("deep." + ext))
    writer(path, values)
    assert bits_per_sample(path) == 16
    expected = values[:, :, :3] if channels >= 3 else np.repeat(values, 3, axis=2)
    for origin in (0, 1):
        assert np.array_equal(load(path, RGB, 4, origin), (expected >> 8).astype(np.uint8))


def test_load_sixteen_bit_grey_from_pillow(tmp_path):
    values = np.arange(0, 65536, 65536 // 35, dtype=np.uint16)[:35].reshape(5, 7)
    path = str(tmp_path / "g16.png")
    Image.fromarray(values, "I;16").save(path)
    with Image.open(path) as im:
        assert im.mode.startswith("I")  # really 16 bits in the file
    got = load(path)
    assert np.array_equal(got, np.repeat((values >> 8).astype(np.uint8)[:, :, None], 3, axis=2))


def float_f(scale):
    """The F as float RGB: bright red (above 1) on dimmer blue."""
    pic = f_picture().astype(np.float32) / 255
    pic[..., 0] *= scale
    return pic


def write_float_cv2(ext):
    def write(path):
        write_cv2(path, np.ascontiguousarray(float_f(4.0)[:, :, ::-1]))
    return write


def write_float_im(ext):
    def write(path):
        src = path + ".src.ppm"
        Image.fromarray(f_picture()).save(src)
        convert(src, "-depth", "32", "-define", "quantum:format=floating-point", path)
    return write


@pytest.mark.parametrize("ext,write", [
    ("hdr", write_float_cv2("hdr")), ("exr", write_float_cv2("exr")), ("pfm", write_float_cv2("pfm")),
    ("pfm", write_float_im("pfm")), ("hdr", write_float_im("hdr")),
], ids=["cv2-hdr", "cv2-exr", "cv2-pfm", "im-pfm", "im-hdr"])
def test_load_floating_point_is_tone_mapped_upright(tmp_path, ext, write):
    path = str(tmp_path / ("float." + ext))
    write(path)
    cv2 = cv2_or_skip()
    # The independent decode agrees that the F is upright in the file.
    ref = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    assert np.array_equal(ref[..., 2] > ref[..., 0], f_picture()[..., 0] > 0)
    for origin in (0, 1):
        got = load(path, RGB, 4, origin).astype(int)
        red = f_picture()[..., 0] > 0
        assert np.all(got[red][:, 0] > 200) and np.all(got[red][:, 2] < 30)
        assert np.all(got[~red][:, 2] > 100) and np.all(got[~red][:, 0] < 30)


def test_load_by_content_not_name(tmp_path):
    src = tmp_path / "pic.png"
    Image.fromarray(f_picture()).save(src)
    for name in ("noext", "misleading.jpg", "pic.bmp"):
        shutil.copy(src, tmp_path / name)
        assert np.array_equal(load(str(tmp_path / name)), f_picture())


def test_load_path_kinds(tmp_path):
    path = tmp_path / "pic.png"
    Image.fromarray(f_picture()).save(path)
    for arg in (path, str(path), os.fsencode(path)):
        assert np.array_equal(load(arg), f_picture())
    with pytest.raises(ValueError):
        pf.LoadVelImage(str(path) + "\0x")
    with pytest.raises(TypeError, match="LoadVelImage"):
        pf.LoadVelImage()
    with pytest.raises(TypeError):
        pf.LoadVelImage(str(path), "BGR")


def unreadable_files(tmp_path):
    good = tmp_path / "good.png"
    Image.fromarray(noise_picture(3, 64, 48)).save(good)
    data = good.read_bytes()
    cases = {
        "missing": tmp_path / "missing.png",
        "directory": tmp_path,
        "empty": tmp_path / "empty.png",
        "header-only": tmp_path / "header.png",
        "truncated-data": tmp_path / "truncated.png",
        "corrupt": tmp_path / "corrupt.png",
        "text": tmp_path / "text.png",
    }
    cases["empty"].write_bytes(b"")
    cases["header-only"].write_bytes(data[:40])
    cases["truncated-data"].write_bytes(data[:len(data) // 2])
    cases["corrupt"].write_bytes(data[:8] + bytes(len(data) - 8))
    cases["text"].write_text("not a picture\n")
    return cases


@throws_inside_freeimage
def test_load_failures_give_none(tmp_path):
    for name, path in unreadable_files(tmp_path).items():
        assert pf.LoadVelImage(str(path)) is None, name
    good = str(tmp_path / "good.png")
    for fmt in (pc.VELIMAGE_GRAY8, pc.VELIMAGE_RGBA32, pc.VELIMAGE_BGRA32, 3, 0, -1):
        assert pf.LoadVelImage(good, fmt) is None, fmt
    for align in (0, -4):
        assert pf.LoadVelImage(good, BGR, align) is None, align
    assert pf.LoadVelImage(good) is not None


def test_load_passes_over_stray_bytes_between_jpeg_segments(tmp_path):
    """Stray bytes between JPEG segments, which libjpeg passes over, do not
    make the size check fail."""
    import io
    out = io.BytesIO()
    Image.fromarray(noise_picture()).save(out, "JPEG", quality=90)
    jpeg = out.getvalue()
    dqt = jpeg.find(b"\xff\xdb")
    path = tmp_path / "stray.jpg"
    path.write_bytes(jpeg[:dqt] + b"\0\0\0" + jpeg[dqt:])
    assert np.abs(load(str(path)).astype(int) - tool_decode(io.BytesIO(jpeg))).max() <= 2


def test_png_gamma_is_not_applied(tmp_path):
    """A gAMA chunk other than 1/2.2 leaves the stored samples as they are,
    as other readers give them: a load and a save do not alter the picture."""
    from PIL import PngImagePlugin
    ramp = np.array([[0, 1, 2, 3, 128, 255]], np.uint8)
    for gamma in (100000, 45455, 20000):  # 1.0, 1/2.2, 1/5 in units of 1/100000
        info = PngImagePlugin.PngInfo()
        info.add(b"gAMA", gamma.to_bytes(4, "big"))
        path = str(tmp_path / ("gamma%d.png" % gamma))
        Image.fromarray(ramp, "L").save(path, pnginfo=info)
        with open(path, "rb") as f:
            assert b"gAMA" in f.read()
        assert load(path)[0, :, 0].tolist() == ramp[0].tolist(), gamma


def bmp_v5(picture, bpp, masks=(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), header_size=124):
    """A BMP with a version 5 (124-byte) or version 4 (108-byte) header, bottom-up.
    24 bits: BI_RGB; 32 bits: BI_BITFIELDS with the given red, green, blue,
    alpha masks; 8 bits: BI_RGB with a palette of the picture's colours."""
    import struct
    height, width = picture.shape[:2]
    rows = picture[::-1]
    palette = b""
    if bpp == 8:
        colours, index = np.unique(rows.reshape(-1, 3), axis=0, return_inverse=True)
        palette = b"".join(bytes([b, g, r, 0]) for r, g, b in colours)
        pixels = index.reshape(height, width).astype(np.uint8)
    elif bpp == 24:
        pixels = rows[:, :, ::-1].reshape(height, -1)
    else:
        value = np.zeros((height, width), np.uint32)
        for channel, mask in enumerate(masks[:3]):
            shift = (mask & -mask).bit_length() - 1
            value |= rows[:, :, channel].astype(np.uint32) << shift
        value |= masks[3] & 0xFFFFFFFF
        pixels = value.astype("<u4").view(np.uint8).reshape(height, -1)
    stride = (pixels.shape[1] + 3) // 4 * 4
    data = np.zeros((height, stride), np.uint8)
    data[:, :pixels.shape[1]] = pixels
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bpp, 3 if bpp == 32 else 0,
                       data.size, 2835, 2835, len(palette) // 4, 0)
    info += struct.pack("<4I", *masks) + b"BGRs" + bytes(36) + bytes(12)  # masks, sRGB, endpoints, gamma
    if header_size == 124:
        info += struct.pack("<4I", 4, 0, 0, 0)  # intent, no profile
    assert len(info) == header_size
    offset = 14 + header_size + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + data.size, 0, 0, offset) + info + palette + data.tobytes()


def bmp_rle(picture, bpp):
    """The picture as an RLE8 or RLE4 BMP made by hand, using every code:
    runs, a stored run, a move (delta) over background and end of row/picture.
    Index 0 is the background colour, the picture's bottom-left pixel."""
    import struct
    height, width = picture.shape[:2]
    colours = [tuple(picture[-1, 0])] + [tuple(c) for c in np.unique(picture.reshape(-1, 3), axis=0)
                                         if tuple(c) != tuple(picture[-1, 0])]
    index = np.array([[colours.index(tuple(p)) for p in row] for row in picture[::-1]])
    data = bytearray()
    for y, row in enumerate(index):
        if y == 1:  # a stored run of the whole row
            data += bytes([0, width])
            packed = bytes(row.tolist()) if bpp == 8 else bytes((row[i] << 4) | (row[i + 1] if i + 1 < width else 0)
                                                       for i in range(0, width, 2))
            data += packed + b"\0" * (len(packed) & 1)
        else:
            x = 0
            if y == 2 and row[0] == 0 and row[1] == 0:  # move over two background pixels
                data += bytes([0, 2, 2, 0])
                x = 2
            while x < width:
                run = 1
                while x + run < width and row[x + run] == row[x]:
                    run += 1
                data += bytes([run, row[x] if bpp == 8 else (row[x] << 4) | row[x]])
                x += run
        data += b"\0\0"
    data += b"\0\1"
    palette = b"".join(bytes([b, g, r, 0]) for r, g, b in colours) + b"\0" * 4 * ((1 << bpp) - len(colours))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 1 if bpp == 8 else 2, len(data),
                       2835, 2835, 1 << bpp, 0)
    offset = 14 + 40 + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + bytes(data)


@pytest.mark.parametrize("bpp", [8, 4])
def test_load_run_length_bmp(tmp_path, bpp):
    """FreeImage 3.18 refuses every RLE BMP; they are decoded before it sees them."""
    picture = f_picture()
    picture[0, 0] = (0, 255, 0)  # a third colour
    path = str(tmp_path / "rle.bmp")
    with open(path, "wb") as f:
        f.write(bmp_rle(picture, bpp))
    assert np.array_equal(tool_decode(path), picture)  # Pillow reads the file as made
    for origin in (0, 1):
        assert np.array_equal(load(path, RGB, 4, origin), picture), origin


@pytest.mark.parametrize("bpp,masks", [
    (24, None), (8, None), (32, (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)),
    (32, (0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000)),  # red in the low byte: masks are read
], ids=["24", "8-palette", "32-bitfields", "32-bitfields-red-low"])
@pytest.mark.parametrize("header_size", [124, 108], ids=["v5", "v4"])
def test_load_bmp_with_version_4_and_5_headers(tmp_path, bpp, masks, header_size):
    picture = f_picture()
    path = str(tmp_path / "v5.bmp")
    with open(path, "wb") as f:
        f.write(bmp_v5(picture, bpp, masks or (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), header_size))
    assert np.array_equal(tool_decode(path), picture)  # Pillow reads the file as made
    Image.fromarray(picture).save(tmp_path / "plain.bmp")
    for fmt in (BGR, RGB):
        for origin in (0, 1):
            got = load(path, fmt, 4, origin)
            assert np.array_equal(got, picture), (fmt, origin)
            assert np.array_equal(got, load(str(tmp_path / "plain.bmp"), fmt, 4, origin))


# ---------------------------------------------------------------- saving

def read_back(path, channels):
    """Pillow's decode of a saved file: RGBA when the picture had alpha and the
    format keeps it, else RGB."""
    with Image.open(path) as im:
        if channels == 4 and "A" in im.mode:
            return np.array(im.convert("RGBA"))
        return np.array(im.convert("RGB"))


SAVE_EXTS = {  # extension -> kinds of image it takes
    "png": ["BGR", "RGB", "BGRA", "RGBA", 1],
    "bmp": ["BGR", "RGB", "BGRA", "RGBA", 1],
    "tif": ["BGR", "RGB", "BGRA", "RGBA", 1],
    "tga": ["BGR", "RGB", "BGRA", "RGBA", 1],
    "ppm": ["BGR", "RGB", 1],
}
SAVE_CASES = [(ext, kind) for ext, kinds in SAVE_EXTS.items() for kind in kinds]


def picture_for(kind):
    if kind == 1:
        return noise_picture(1)
    return noise_picture(len(kind))


@pytest.mark.parametrize("ext,kind", SAVE_CASES, ids=["%s-%s" % c for c in SAVE_CASES])
def test_save_is_upright_for_either_origin(tmp_path, image, ext, kind):
    picture = picture_for(kind)
    if kind == 1:
        expected = np.repeat(picture[:, :, None], 3, axis=2)  # grey goes out as colour
    else:
        expected = picture
    for origin in (0, 1):
        for align in (4, 3, 16):
            handle = image(picture, kind, origin, align)
            path = tmp_path / ("out%d%d.%s" % (origin, align, ext))
            assert save(path, handle) == 1
            got = read_back(path, expected.shape[2])  # BMP readers drop alpha
            assert np.array_equal(got, expected[:, :, :got.shape[2]]), (origin, align)


def test_save_jpeg_and_webp(tmp_path, image):
    """Lossy formats: the picture comes back close and the right way round."""
    yy, xx = np.mgrid[0:48, 0:64]
    picture = np.dstack([xx * 4, yy * 5, 255 - xx * 2]).astype(np.uint8)
    for ext in ("jpg", "webp"):
        for kind in ("BGR", "RGB"):
            for origin in (0, 1):
                path = tmp_path / ("out.%s" % ext)
                assert save(path, image(picture, kind, origin)) == 1
                assert np.abs(read_back(path, 3).astype(int) - picture).mean() < 3, (ext, kind, origin)


def test_frame_rows_top_first_with_origin_zero_is_saved_upright(tmp_path, image):
    """A video frame: top row first in memory, origin 0."""
    handle = image(f_picture(), "BGR", pc.VELIMAGE_ORIGIN_TL)
    assert raw_rows(handle)[0, 3:15].tolist() == [0, 0, 255] * 4  # the F's top bar
    assert save(tmp_path / "frame.png", handle) == 1
    assert np.array_equal(read_back(tmp_path / "frame.png", 3), f_picture())


@pytest.mark.parametrize("fmt", [BGR, RGB])
@pytest.mark.parametrize("origin", [0, 1])
def test_load_then_save_keeps_orientation(tmp_path, fmt, origin):
    src = tmp_path / "src.bmp"
    Image.fromarray(f_picture()).save(src)
    handle = pf.LoadVelImage(str(src), fmt, 4, origin)
    try:
        assert save(tmp_path / "copy.png", handle) == 1
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)
    assert np.array_equal(read_back(tmp_path / "copy.png", 3), f_picture())


def test_save_ignores_region_of_interest(tmp_path, image):
    handle = image(f_picture(), "RGB")
    roi = pc.new_VelImageROI()
    pc.VelImage_roi_set(handle, roi)
    try:
        assert save(tmp_path / "roi.png", handle) == 1
        assert np.array_equal(read_back(tmp_path / "roi.png", 3), f_picture())
    finally:
        pc.VelImage_roi_set(handle, None)
        pc.delete_VelImageROI(roi)


def test_save_format_comes_from_extension(tmp_path, image):
    handle = image(f_picture(), "BGR")
    for name, fmt in [("a.PNG", "PNG"), ("b.jpeg", "JPEG"), ("c.tiff", "TIFF"), ("d.dir.bmp", "BMP")]:
        assert save(tmp_path / name, handle) == 1
        with Image.open(tmp_path / name) as im:
            assert im.format == fmt


def refusals(tmp_path):
    """(name, image kind, file) for saves that must give 0."""
    (tmp_path / "not-a-folder").write_text("x")
    return [
        ("unknown extension", "RGB", tmp_path / "out.xyz"),
        ("no extension", "RGB", tmp_path / "out"),
        ("bare format name", "RGB", tmp_path / "png"),
        ("hidden file without extension", "RGB", tmp_path / ".png"),
        ("dot at the end", "RGB", tmp_path / "out."),
        ("extension only on the folder", "RGB", tmp_path / "dir.png" / "out"),
        ("read-only format", "RGB", tmp_path / "out.pcx"),
        ("no 24-bit export (grey)", 1, tmp_path / "grey.gif"),
        ("no 24-bit export (colour)", "RGB", tmp_path / "colour.gif"),
        ("float-only format", "RGB", tmp_path / "out.hdr"),
        ("no 32-bit export", "RGBA", tmp_path / "out.ppm"),
        ("32 bits refused by the encoder", "RGBA", tmp_path / "out.jpg"),
        ("too small for the encoder", "RGB", tmp_path / "out.ico"),
        ("folder missing", "RGB", tmp_path / "missing" / "out.png"),
        ("folder is a file", "RGB", tmp_path / "not-a-folder" / "out.png"),
    ]


@throws_inside_freeimage
def test_save_refusals_give_zero_and_leave_no_file(tmp_path, image):
    for name, kind, path in refusals(tmp_path):
        assert save(path, image(picture_for(kind), kind)) == 0, name
        assert not path.exists(), name


@throws_inside_freeimage
def test_refused_save_keeps_existing_file(tmp_path, image):
    path = tmp_path / "keep.jpg"
    path.write_bytes(b"old contents")
    assert save(path, image(noise_picture(4), "RGBA")) == 0
    assert path.read_bytes() == b"old contents"


def test_failed_write_reports_zero(tmp_path, image):
    """A full disk: the encoded picture does not fit; the link to the device stays."""
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    link = tmp_path / "full.png"
    link.symlink_to("/dev/full")
    assert save(link, image(noise_picture(3, 64, 48), "BGR")) == 0
    assert link.is_symlink()


def test_unwritable_folder(tmp_path, image):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o500)
    try:
        assert save(folder / "out.png", image(noise_picture(3), "RGB")) == 0
        assert os.listdir(folder) == []
    finally:
        folder.chmod(0o700)


FREEIMAGE_PNG_Z_BEST_COMPRESSION = 9
FREEIMAGE_JPEG_QUALITYSUPERB, FREEIMAGE_JPEG_QUALITYBAD = 0x80, 0x800


def test_save_flags_reach_freeimage(tmp_path, image):
    """The third argument is FreeImage's save flags; 0 or none is the default."""
    yy, xx = np.mgrid[0:96, 0:128]
    picture = np.dstack([xx * 2, yy * 2, (xx + yy) % 256]).astype(np.uint8)
    handle = image(picture, "BGR")
    sizes = {}
    for name, flags in [("default", None), ("zero", 0), ("best", FREEIMAGE_PNG_Z_BEST_COMPRESSION)]:
        path = tmp_path / ("%s.png" % name)
        args = (str(path), handle) + (() if flags is None else (flags,))
        assert pf.SaveVelImage(*args) == 1, name
        assert np.array_equal(read_back(path, 3), picture), name
        sizes[name] = path.stat().st_size
    assert sizes["default"] == sizes["zero"]
    assert sizes["best"] < sizes["default"]
    for name, flags in [("superb", FREEIMAGE_JPEG_QUALITYSUPERB), ("bad", FREEIMAGE_JPEG_QUALITYBAD)]:
        assert pf.SaveVelImage(str(tmp_path / ("%s.jpg" % name)), handle, flags) == 1
    assert (tmp_path / "superb.jpg").stat().st_size > 2 * (tmp_path / "bad.jpg").stat().st_size
    with pytest.raises(TypeError):
        pf.SaveVelImage(str(tmp_path / "x.png"), handle, "9")


def test_save_over_a_file_keeps_its_mode_and_links(tmp_path, image):
    handle = image(f_picture(), "RGB")
    target = tmp_path / "keep.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    assert save(target, handle) == 1
    assert target.stat().st_mode & 0o7777 == 0o640
    assert np.array_equal(read_back(target, 3), f_picture())

    new = tmp_path / "new.png"
    umask = os.umask(0o027)
    os.umask(umask)
    assert save(new, handle) == 1
    assert new.stat().st_mode & 0o777 == 0o666 & ~umask

    link = tmp_path / "link.png"  # written through: the link stays a link
    link.symlink_to(target.name)
    assert save(link, image(f_picture()[::-1].copy(), "RGB")) == 1
    assert link.is_symlink()
    assert np.array_equal(read_back(target, 3), f_picture()[::-1])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.png", "link.png", "new.png"]


def test_read_only_file_or_folder(tmp_path, image):
    """A read-only file is not replaced; a writable file in a read-only folder
    is written in place, since no temporary file can be made beside it."""
    if os.geteuid() == 0:
        pytest.skip("root writes read-only files")
    target = tmp_path / "ro.png"
    target.write_bytes(b"old")
    target.chmod(0o444)
    assert save(target, image(f_picture(), "RGB")) == 0
    assert target.read_bytes() == b"old"
    folder = tmp_path / "ro-folder"
    folder.mkdir()
    (folder / "frame.png").write_bytes(b"old")
    folder.chmod(0o500)
    try:
        assert save(folder / "frame.png", image(f_picture(), "RGB")) == 1
        assert np.array_equal(read_back(folder / "frame.png", 3), f_picture())
    finally:
        folder.chmod(0o700)


SAVE_IN_CHILD = r"""
import os, resource, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import pixelcore as pc, pixelfile as pf
width, height = int(sys.argv[3]), int(sys.argv[4])
if int(sys.argv[5]):
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[5]),) * 2)
pixels = np.random.default_rng(7).integers(0, 256, (height, width * 3), dtype=np.uint8)
image = pc.CreateVelImage(width, height, pc.VELIMAGE_BGR24, 8, 0, 1)
pc.pystring2VelImage(image, pixels.tobytes())
print("saving", flush=True)
print("result", pf.SaveVelImage(sys.argv[2], image), flush=True)
"""


def save_in_child(target, width, height, file_size_limit=0, kill_after=None):
    """SaveVelImage of a noise picture in a child; kill_after (seconds after it
    starts the save) sends SIGKILL. Returns the child's result line or None."""
    import signal
    import time
    from conftest import MODULE_DIR
    child = subprocess.Popen([sys.executable, "-c", SAVE_IN_CHILD, MODULE_DIR, str(target),
                              str(width), str(height), str(file_size_limit)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "saving"
    if kill_after is not None:
        time.sleep(kill_after)
        child.send_signal(signal.SIGKILL)
    out = child.stdout.read()
    child.wait()
    return out.strip() or None


def small_tmpfs(path, size):
    """Mounts a tmpfs of size bytes at path (root only); False where it cannot."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    path.mkdir()
    res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(path)],
                         capture_output=True)
    return res.returncode == 0


def test_disk_full_leaves_the_old_file(tmp_path):
    """A save that runs out of space (a small tmpfs, else RLIMIT_FSIZE) gives 0,
    and the file that was there is byte for byte as it was."""
    disk = tmp_path / "disk"
    mounted = small_tmpfs(disk, 256 * 1024)
    try:
        folder = disk if mounted else tmp_path
        target = folder / "frame.png"
        Image.fromarray(noise_picture(3, 64, 48)).save(target)
        old = target.read_bytes()
        if mounted:  # fill the disk but for a little room
            filler = folder / "filler"
            with open(filler, "wb") as f:
                try:
                    f.write(bytes(256 * 1024 - len(old) - 24 * 1024))
                except OSError:
                    pass
        result = save_in_child(target, 320, 240, 0 if mounted else 32 * 1024)
        assert result == "result 0", result
        assert target.read_bytes() == old
        assert sorted(p.name for p in folder.iterdir() if p.name not in ("filler", "disk")) == \
            ["frame.png"]  # the temporary file is gone
    finally:
        if mounted:
            subprocess.run(["umount", str(disk)], check=True)


def test_kill_during_save_leaves_old_or_new_file(tmp_path):
    """kill -9 at many points of a save over an existing file: afterwards the
    file is the old one or the complete new one, never a torn mix."""
    target = tmp_path / "frame.png"
    reference = tmp_path / "reference.png"
    assert save_in_child(reference, 1280, 720) == "result 1"
    new = reference.read_bytes()
    Image.fromarray(noise_picture(3, 64, 48)).save(target)
    old = target.read_bytes()
    for ms in range(0, 120, 6):
        save_in_child(target, 1280, 720, kill_after=ms / 1000)
        now = target.read_bytes()
        assert now in (old, new), "torn file after a kill at %d ms (%d bytes)" % (ms, len(now))
        if now == new:
            target.write_bytes(old)


def test_save_refuses_images_it_cannot_read(tmp_path):
    """Depth other than 8, no pixels, two channels, plane order, null handles."""
    made = [
        ("signed 8-bit", pc.CreateVelImage(6, 5, 3, pc.VELIMAGE_DEPTH_8S)),
        ("16-bit", pc.CreateVelImage(6, 5, 3, pc.VELIMAGE_DEPTH_16U)),
        ("float", pc.CreateVelImage(6, 5, 3, pc.VELIMAGE_DEPTH_32F)),
        ("header only", pc.CreateVelImage(6, 5, BGR, 8, 0, 4, 0)),
        # Two channels have no colour model: FreeImage would write a 16-bit
        # file that readers refuse or show as noise.
        ("two channels", pc.CreateVelImage(6, 5, 2)),
        ("plane order", pc.CreateVelImageHeader(3, 0, 8, "RGB", "BGR", 1, 0, 4, 6, 5, None, None)),
    ]
    pc.AllocateVelImage(made[-1][1])
    try:
        for name, handle in made:
            for ext in ("png", "bmp", "tga"):
                path = tmp_path / ("out." + ext)
                assert save(path, handle) == 0, (name, ext)
                assert not path.exists(), (name, ext)
    finally:
        for _, handle in made:
            pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)
    assert pf.SaveVelImage(str(tmp_path / "none.png"), None) == 0
    assert pf.SaveVelImage(str(tmp_path / "null.png"), "NULL") == 0
    assert not (tmp_path / "none.png").exists()


def test_save_handle_types(tmp_path, image):
    handle = image(f_picture(), "BGR")
    with pytest.raises(TypeError, match=r"^Type error\. Expected _p_VelImage$"):
        pf.SaveVelImage(str(tmp_path / "ipl.png"), pc.VelImage2IplImage(handle))
    for bad in ("garbage", handle.replace("_p_VelImage", "_p_VelImageROI"), 42, b"_" + handle.encode()):
        with pytest.raises(TypeError):
            pf.SaveVelImage(str(tmp_path / "bad.png"), bad)
    assert not (tmp_path / "ipl.png").exists()

    class Proxy:
        this = handle
    assert pf.SaveVelImage(os.fsencode(tmp_path / "proxy.png"), Proxy()) == 1
    with pytest.raises(TypeError, match="SaveVelImage"):
        pf.SaveVelImage(str(tmp_path / "x.png"))
    with pytest.raises(ValueError):
        pf.SaveVelImage(str(tmp_path / "x\0.png"), handle)


def test_module_tables():
    # Test builds add hooks, named with one underscore.
    assert sorted(n for n in dir(pf) if not n.startswith("_") and not n.isupper()) == [
        "LoadVelImage", "SaveVelImage", "last_errno", "last_error"]
    # The save flags, at FreeImage's numbers and pixelfile's own above them all.
    assert {n: getattr(pf, n) for n in dir(pf) if n.isupper()} == {
        "SAVE_KEEP_GREY": 0x1000000, "PNG_Z_NO_COMPRESSION": 0x0100, "TIFF_NONE": 0x0800,
        "TIFF_PACKBITS": 0x0100, "TIFF_DEFLATE": 0x0200, "TIFF_ADOBE_DEFLATE": 0x0400,
        "TIFF_LZW": 0x4000, "TIFF_JPEG": 0x8000}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer replaces malloc and keeps freed blocks")
def test_repeated_calls_do_not_leak(tmp_path):
    """Every road, success and failure, in a loop: the C heap must not grow with it."""
    picture = noise_picture(3, 160, 120)
    src = str(tmp_path / "src.png")
    Image.fromarray(picture).save(src)
    (tmp_path / "bad.png").write_bytes(open(src, "rb").read()[:300])
    grey = make_image(noise_picture(1, 160, 120), 1)
    rgba = make_image(noise_picture(4, 160, 120), "RGBA")

    def once():
        handle = pf.LoadVelImage(src, RGB, 4, 1)
        assert pf.SaveVelImage(str(tmp_path / "out.png"), handle) == 1
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)
        assert pf.SaveVelImage(str(tmp_path / "grey.bmp"), grey) == 1
        assert pf.LoadVelImage(str(tmp_path / "bad.png")) is None
        assert pf.SaveVelImage(str(tmp_path / "out.jpg"), rgba) == 0   # refused by the encoder
        assert pf.SaveVelImage(str(tmp_path / "grey.gif"), grey) == 0  # refused before

    try:
        for _ in range(5):
            once()
        before = heap_in_use()
        for _ in range(200):
            once()
        growth = heap_in_use() - before
    finally:
        pc.DisposeVelImage(grey, pc.VELIMAGE_ALL)
        pc.DisposeVelImage(rgba, pc.VELIMAGE_ALL)
    # One lost image or bitmap per round would be 200 x 57600 bytes.
    assert growth < 1_000_000, growth


@pytest.mark.parametrize("origin", [0, 1])
def test_video_frame_is_saved_upright(tmp_path, origin):
    """A vidreel frame handle, saved as it comes, shows what an independent decoder shows."""
    vidreel = pytest.importorskip("vidreel")
    av = pytest.importorskip("av")
    from media_tools import make_clip
    clip = make_clip(str(tmp_path / "clip.avi"), "-c:v", "rawvideo", "-pix_fmt", "bgr24", frames=8)
    with av.open(clip) as container:
        expected = [f.to_ndarray(format="rgb24") for f in container.decode(video=0)][5]
    vidreel.AVIFileInit()
    reader = vidreel.new_CAVIFileReader(clip, BGR, origin)
    try:
        frame = vidreel.CAVIFileReader_GetFrameN(reader, 5)
        assert frame is not None and pc.VelImage_origin_get(frame) == origin
        assert save(tmp_path / "frame.png", frame) == 1
    finally:
        vidreel.delete_CAVIFileReader(reader)
        vidreel.AVIFileExit()
    assert np.array_equal(read_back(tmp_path / "frame.png", 3), expected)


# ---------------------------------------------------------------- JPEG saves

def smooth_picture(width=67, height=45):
    y, x = np.mgrid[0:height, 0:width]
    pic = np.dstack([x * 255 // width, y * 255 // height, (x + y) * 255 // (width + height)])
    pic[5:20, 8:30] = (230, 20, 20)
    return pic.astype(np.uint8)


JPEG_SAVES = [  # FreeImage flags, quality, Pillow's subsampling code (0 4:4:4, 1 4:2:2, 2 4:2:0), progressive
    (0, 75, 2, False),
    (90 | 0x4000, 90, 2, False),
    (0x80 | 0x10000, 100, 0, False),
    (0x200 | 0x8000 | 0x2000, 50, 1, True),
]


@pytest.mark.parametrize("flags,quality,subsampling,progressive", JPEG_SAVES)
@pytest.mark.parametrize("kind,origin", [("BGR", 0), ("RGB", 1)])
def test_jpeg_save_honours_the_flags(tmp_path, image, flags, quality, subsampling, progressive,
                                     kind, origin):
    from PIL import JpegImagePlugin
    pic = smooth_picture()
    path = str(tmp_path / "out.jpg")
    assert pf.SaveVelImage(path, image(pic, kind, origin), flags) == 1
    # Pillow's file at the same quality and subsampling has the same tables.
    reference = tmp_path / "pil.jpg"
    Image.fromarray(pic).save(reference, quality=quality, subsampling=subsampling)
    with Image.open(path) as got, Image.open(reference) as ref:
        assert got.size == (67, 45)
        assert got.quantization == ref.quantization
        assert JpegImagePlugin.get_sampling(got) == subsampling
        assert bool(got.info.get("progressive")) == progressive
        decoded = np.asarray(got.convert("RGB")).astype(int)
    assert np.abs(decoded - pic).mean() < 4  # upright, red where red is


def test_jpeg_flags_the_encoder_cannot_honour_go_to_freeimage(tmp_path, image):
    pic = smooth_picture()
    for flags in (0x20000, 0x40000):  # optimised Huffman tables, no markers
        path = str(tmp_path / ("f%x.jpg" % flags))
        assert pf.SaveVelImage(path, image(pic, "BGR"), flags) == 1
        with Image.open(path) as im:
            assert np.abs(np.asarray(im.convert("RGB")).astype(int) - pic).mean() < 4
