"""Small image files whose headers lie, built byte by byte: sizes far beyond
what the file holds, and header combinations that FreeImage 3.18 cannot take.
Each maker returns the file's bytes."""
import io
import struct
import zlib

import numpy as np
from PIL import Image


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, bit_depth=8, colour=2, idat=None, extra=b""):
    """A PNG with the given IHDR and a little deflated data."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour, 0, 0, 0)
    data = zlib.compress(bytes(64)) if idat is None else idat
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra + png_chunk(b"IDAT", data)
            + png_chunk(b"IEND", b""))


def pil_bytes(fmt, mode="RGB", size=(8, 8), **options):
    rng = np.random.default_rng(3)
    pic = rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
    im = Image.fromarray(pic).convert(mode)
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def jpeg(width, height, progressive=False):
    """A Pillow JPEG whose frame header (SOF) claims another size."""
    data = bytearray(pil_bytes("JPEG", progressive=progressive))
    sof = data.find(b"\xff\xc2" if progressive else b"\xff\xc0")
    struct.pack_into(">HH", data, sof + 5, height, width)
    return bytes(data)


def tiff(tags, pixel_data=b"\0" * 16):
    """A little-endian TIFF with one IFD. tags maps a tag number to an int or a
    tuple of ints, written as SHORT unless a value passes 65535. StripOffsets
    (273) points at pixel_data; StripByteCounts (279) is its length unless given."""
    tags = dict(tags)
    tags.setdefault(279, len(pixel_data))
    tags[273] = 0
    values = {t: v if isinstance(v, tuple) else (v,) for t, v in tags.items()}
    ifd_end = 8 + 2 + 12 * len(tags) + 4
    extra = bytearray()
    entries = bytearray()
    strip_at = None
    for tag in sorted(tags):
        vals = values[tag]
        code, kind = ("I", 4) if max(vals) > 0xFFFF or tag in (273, 279) else ("H", 3)
        packed = struct.pack("<%d%s" % (len(vals), code), *vals)
        if tag == 273:
            packed = b"STRP"  # filled in below
        if len(packed) > 4:
            offset = ifd_end + len(extra)
            extra += packed
            packed = struct.pack("<I", offset)
        entries += struct.pack("<HHI", tag, kind, len(vals)) + packed.ljust(4, b"\0")
    strip_at = ifd_end + len(extra)
    entries = entries.replace(b"STRP", struct.pack("<I", strip_at))
    return (b"II*\0" + struct.pack("<IH", 8, len(tags)) + bytes(entries) + b"\0\0\0\0"
            + bytes(extra) + pixel_data)


def tiff_basic(width, height, bits=8, samples=1, compression=1, photometric=1, **more):
    tags = {256: width, 257: height, 258: (bits,) * samples if samples > 1 else bits,
            259: compression, 262: photometric, 277: samples, 278: height}
    tags.update(more.get("tags", {}))
    return tiff(tags, more.get("data", b"\0" * 16))


def gif(screen, image, lzw=b"\x02\x02\x4c\x01\x00"):
    """GIF89a with a logical screen and one image descriptor (width, height)."""
    return (b"GIF89a" + struct.pack("<HHBBB", *screen, 0, 0, 0)
            + b"\x2c" + struct.pack("<HHHHB", 0, 0, *image, 0) + lzw + b";")


def bmp(width, height, bpp=24, compression=0, header_size=40, data=b"\0" * 64, colours=0):
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bpp, compression,
                       len(data), 2835, 2835, colours, 0).ljust(header_size, b"\0")
    palette = b"\0" * 4 * colours
    offset = 14 + header_size + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + data


def ico(entries, body=b""):
    """ICONDIR with (width, height, size, offset) entries; body follows."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    for w, h, size, offset in entries:
        out += struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, size, offset)
    return out + body


def pnm(magic, width, height, maxval=b"255\n", data=b"\0" * 16):
    return b"%s\n%d %d\n%s" % (magic, width, height, maxval if magic not in (b"P1", b"P4") else b"") + data


def pcx(width, height):
    header = bytearray(128)
    header[0:4] = b"\x0a\x05\x01\x08"
    struct.pack_into("<HHHH", header, 4, 0, 0, width - 1, height - 1)
    header[65] = 3
    struct.pack_into("<H", header, 66, width)
    return bytes(header) + b"\xc1\x00" * 8


def tga(width, height, kind=2):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, kind, 0, 0, 0, 0, 0, width, height, 24, 0x20)
    footer = b"\0" * 8 + b"TRUEVISION-XFILE.\0"
    return header + b"\0" * 30 + footer


def ras(width, height, depth=8):
    return struct.pack(">8I", 0x59A66A95, width, height, depth, 0, 1, 0, 0) + b"\0" * 32


def psd(width, height, channels=3, depth=8, compression=0, data=b"\0" * 32):
    """A PSD without resources or layers; its merged picture is data."""
    return (b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, 3)
            + struct.pack(">III", 0, 0, 0) + struct.pack(">H", compression) + data)


def psd_rle_overflow(width=4, height=4, channels=3):
    """A run-length PSD whose every row is a run of 128 bytes: far past the row."""
    rows = channels * height
    return psd(width, height, channels, 8, 1, struct.pack(">%dH" % rows, *[2] * rows) + b"\x81\x00" * rows)


def pict_pixel_size(data, bits):
    """An ImageMagick PICT whose direct pixel map claims bits a pixel."""
    out = bytearray(data)
    at = 512 + 10 + 4
    while struct.unpack_from(">H", out, at)[0] != 0x009A:
        at += 2
    struct.pack_into(">H", out, at + 2 + 4 + 28, bits)
    return bytes(out)


def pict_bounds_right(data, right):
    """An ImageMagick PICT whose direct pixel map's bounds end at right,
    past what its rows hold."""
    out = bytearray(data)
    at = 512 + 10 + 4
    while struct.unpack_from(">H", out, at)[0] != 0x009A:
        at += 2
    struct.pack_into(">H", out, at + 2 + 4 + 8, right)
    return bytes(out)


def pict_row_overflow(data):
    """An ImageMagick PICT (DirectBitsRect, rows packed per component) whose
    first row opens with a run of 128 bytes, past its end."""
    out = bytearray(data)
    at = 512 + 10 + 4
    while struct.unpack_from(">H", out, at)[0] != 0x009A:
        at += 2
    rows = at + 2 + 4 + 46 + 8 + 8 + 2
    out[rows + 1] = 0x81
    return bytes(out)


def xpm(width, height):
    return (b'/* XPM */\nstatic char *x[] = {\n"%d %d 1 1",\n"a c #000000",\n"a"\n};\n'
            % (width, height))


def hdr(width, height):
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width) + b"\0" * 32


def pfm(width, height):
    return b"PF\n%d %d\n-1.0\n" % (width, height) + b"\0" * 48


def dds(width, height):
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<IIII", header, 4, 124, 0x100F, height, width)
    struct.pack_into("<II", header, 76, 32, 0x40)     # pixel format: size, DDPF_RGB
    struct.pack_into("<IIIII", header, 88, 24, 0xFF0000, 0xFF00, 0xFF, 0)
    return bytes(header) + b"\0" * 48


def sgi(width, height, channels=3):
    header = bytearray(512)
    struct.pack_into(">HBBHHHH", header, 0, 474, 0, 1, 3, width, height, channels)
    struct.pack_into(">II", header, 12, 0, 255)
    return bytes(header) + b"\0" * 64


def iff(width, height):
    bmhd = struct.pack(">HHhhBBBBHBBHH", width, height, 0, 0, 8, 0, 0, 0, 0, 1, 1, width, height)
    body = b"ILBM" + b"BMHD" + struct.pack(">I", len(bmhd)) + bmhd + b"BODY" + struct.pack(">I", 16) + b"\0" * 16
    return b"FORM" + struct.pack(">I", len(body)) + body


def xbm(width, height):
    return (b"#define x_width %d\n#define x_height %d\nstatic char x_bits[] = {\n0x00, 0x00 };\n"
            % (width, height))


def webp_lossless(width, height):
    """A Pillow VP8L file whose 14-bit width and height fields claim another size."""
    data = bytearray(pil_bytes("WEBP", lossless=True))
    at = data.find(b"VP8L") + 9
    bits = (width - 1) | ((height - 1) << 14) | (struct.unpack_from("<I", data, at)[0] & ~0x0FFFFFFF)
    struct.pack_into("<I", data, at, bits)
    return bytes(data)


def webp_lossy(width, height):
    data = bytearray(pil_bytes("WEBP", quality=50))
    at = data.find(b"\x9d\x01\x2a") + 3
    struct.pack_into("<HH", data, at, width & 0x3FFF, height & 0x3FFF)
    return bytes(data)


def j2k_siz(data, width, height):
    data = bytearray(data)
    siz = data.find(b"\xff\x51")
    struct.pack_into(">II", data, siz + 6, width, height)
    return bytes(data)


def pict_from(data, width, height):
    """A PICT (as ImageMagick writes one) whose every rectangle the size of the
    picture claims width x height instead: frame, pixel map bounds, source
    and destination."""
    import re
    out = bytearray(data)
    old_h, old_w = struct.unpack_from(">HH", out, 512 + 2 + 4)
    for m in re.finditer(re.escape(struct.pack(">HHHH", 0, 0, old_h, old_w)), bytes(out)):
        struct.pack_into(">HHHH", out, m.start(), 0, 0, height, width)
    return bytes(out)


def jng(width, height):
    jpg = pil_bytes("JPEG")
    jhdr = struct.pack(">IIBBBBBBBB", width, height, 10, 8, 0, 0, 0, 0, 0, 0)
    return (b"\x8bJNG\r\n\x1a\n" + png_chunk(b"JHDR", jhdr) + png_chunk(b"JDAT", jpg)
            + png_chunk(b"IEND", b""))


def mng(width, height):
    mhdr = struct.pack(">7I", width, height, 1, 0, 0, 0, 1)
    embedded = png(width, height)[8:]
    return b"\x8aMNG\r\n\x1a\n" + png_chunk(b"MHDR", mhdr) + embedded[:-12] + png_chunk(b"MEND", b"")


# Files of the faults that reach FreeImage's plug-ins past every header check,
# for the decoder process to survive.

def jpeg_nine_components():
    """A grey Pillow JPEG whose frame header claims 9 colour components:
    libjpeg writes 9 bytes a pixel into FreeImage's rows of 3 (heap
    corruption, SIGSEGV)."""
    data = bytearray(pil_bytes("JPEG", "L"))
    sof = data.find(b"\xff\xc0")
    length = struct.unpack(">H", data[sof + 2:sof + 4])[0]
    _, height, width = struct.unpack(">BHH", data[sof + 4:sof + 9])
    components = b"".join(bytes([i + 1, 0x11, 0]) for i in range(9))
    sof_nine = b"\xff\xc0" + struct.pack(">HBHHB", 8 + 3 * 9, 8, height, width, 9) + components
    return bytes(data[:sof] + sof_nine + data[sof + 2 + length:])


# The first 28 bytes of a 8 x 8 float EXR written by OpenCV (python3-opencv):
# magic, version, the start of the "channels" attribute; OpenEXR's header
# parser waits for ever for the rest.
EXR_28_BYTES = bytes.fromhex("762f3101020000006368616e6e656c730063686c6973740037000000")

# 144 bytes of a JPEG XR container (one IFD of six entries, then noise) that
# the codec library aborts on (an assertion) in FreeImage's header-only load.
JXR_144_BYTES = bytes.fromhex(
    "4949bc0108000000060001bc0400010000001000000002bc010001000000ffff000081bc"
    "010001000000f2c20000c0bc01000100000000000000c1bc040001000000c8000000c2bc"
    "030001000000c800000000000000512447e3404300026b6e545594a065685d64c4980bb8"
    "d4544a8721a99a01ad219eb59cf6a15ef6f15a1d830bb7ce09d6bbc004e7175c643c7dec")


def tiff_icc_mutated(count):
    """A Pillow TIFF with an ICC profile whose tag (34675) claims `count` bytes."""
    out = io.BytesIO()
    profile = b"\0\0\x02\x0cappl\x02\x10\0\0mntrRGB XYZ " + bytes(116)
    Image.new("RGB", (8, 8), (10, 200, 30)).save(out, "TIFF", icc_profile=profile)
    data = bytearray(out.getvalue())
    ifd = struct.unpack("<I", data[4:8])[0]
    for i in range(struct.unpack("<H", data[ifd:ifd + 2])[0]):
        entry = ifd + 2 + 12 * i
        if struct.unpack("<H", data[entry:entry + 2])[0] == 34675:
            struct.pack_into("<I", data, entry + 4, count)
    return bytes(data)
