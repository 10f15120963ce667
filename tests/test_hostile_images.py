"""Image files that lie about their size, or carry header combinations that
FreeImage 3.18 aborts or crashes on, each loaded in a child interpreter under
a 1 GiB address-space limit: every one must end in None, never a signal,
quickly and without memory to speak of. The densest honest files (a black
picture in each compressed format) must still load."""
import io
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import hostile_images as h
import pixelcore as pc
import pixelfile as pf
from limited_child import LIMIT, SANITIZED, run_in_child

BIG = 65535

LOAD = r'''
import pixelcore as pc, pixelfile as pf
start = time.perf_counter()
image = pf.LoadVelImage(ARGS[0])
seconds = time.perf_counter() - start
size = None if image is None else [pc.VelImage_width_get(image), pc.VelImage_height_get(image)]
report(size=size, seconds=seconds)
'''


def imagemagick_pict():
    """A 16 x 16 PICT written by ImageMagick."""
    import shutil
    import tempfile
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick convert not installed")
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "src.ppm"), os.path.join(tmp, "out.pict")
        Image.new("RGB", (16, 16), (200, 30, 60)).save(src)
        subprocess.run(["convert", src, "PICT:" + out], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def ico_bmp_entry(bpp):
    """An ICO of one 16 x 16 BMP entry of bpp bits a pixel."""
    import struct
    body = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, bpp, 0, 0, 0, 0, 0, 0) + b"\x55" * 1200
    return h.ico([(16, 16, len(body), 22)], body)


def tiff_layout(bits, samples, photometric=1, sample_format=1, planar=1):
    tags = {284: planar, 339: (sample_format,) * samples if samples > 1 else sample_format}
    data = b"\x55" * (4 * 4 * samples * max(bits, 8) // 8 * 2)
    return h.tiff_basic(4, 4, bits, samples, 1, photometric, tags=tags, data=data)


HOSTILE = {
    # Headers claiming far more pixels than the file holds.
    "png-65535": lambda: h.png(BIG, BIG),
    "png-1bit-65535": lambda: h.png(BIG, BIG, 1, 0),
    "png-9000": lambda: h.png(9000, 9000),
    "jpeg-65535": lambda: h.jpeg(BIG, BIG),
    "jpeg-9000": lambda: h.jpeg(9000, 9000),
    "jpeg-progressive-9000": lambda: h.jpeg(9000, 9000, progressive=True),
    "tiff-65535": lambda: h.tiff_basic(BIG, BIG),
    "tiff-9000": lambda: h.tiff_basic(9000, 9000),
    "tiff-deflate-9000": lambda: h.tiff_basic(9000, 9000, compression=8),
    "gif-65535": lambda: h.gif((BIG, BIG), (BIG, BIG)),
    "gif-9000": lambda: h.gif((9000, 9000), (9000, 9000)),
    "bmp-30000": lambda: h.bmp(30000, 30000),
    "bmp-16-by-16646156": lambda: h.bmp(16, 16646156, data=b"\0" * 700),
    "bmp-top-down-9000": lambda: h.bmp(9000, -9000),
    "bmp-rle8-9000": lambda: h.bmp(9000, 9000, 8, 1, colours=256),
    "bmp-v5-9000": lambda: h.bmp(9000, 9000, 32, 3, 124),
    "ico-8-bytes": lambda: h.ico([(16, 16, 1000, 22)])[:8],
    "ico-entry-past-end": lambda: h.ico([(16, 16, 100000, 22)], b"\0" * 40),
    "ico-no-entries": lambda: h.ico([]) + b"\0" * 40,
    "ico-12-bit-entry": lambda: ico_bmp_entry(12),
    "ico-15-bit-entry": lambda: ico_bmp_entry(15),
    "ico-64-bit-entry": lambda: ico_bmp_entry(64),
    "pbm-9000": lambda: h.pnm(b"P4", 9000, 9000),
    "pgm-9000": lambda: h.pnm(b"P5", 9000, 9000),
    "ppm-9000": lambda: h.pnm(b"P6", 9000, 9000),
    "ppm-ascii-9000": lambda: h.pnm(b"P3", 9000, 9000, data=b"0 1 0"),
    "pcx-9000": lambda: h.pcx(9000, 9000),
    "tga-9000": lambda: h.tga(9000, 9000),
    "tga-rle-9000": lambda: h.tga(9000, 9000, 10),
    "ras-9000": lambda: h.ras(9000, 9000),
    "psd-9000": lambda: h.psd(9000, 9000),
    "xpm-65535": lambda: h.xpm(BIG, BIG),
    "hdr-9000": lambda: h.hdr(9000, 9000),
    "pfm-9000": lambda: h.pfm(9000, 9000),
    "dds-9000": lambda: h.dds(9000, 9000),
    "sgi-9000": lambda: h.sgi(9000, 9000),
    "iff-9000": lambda: h.iff(9000, 9000),
    "xbm-9000": lambda: h.xbm(9000, 9000),
    "xbm-short": lambda: h.xbm(64, 64),
    "webp-lossless-16383": lambda: h.webp_lossless(16383, 16383),
    "webp-lossy-16383": lambda: h.webp_lossy(16383, 16383),
    "mng-9000": lambda: h.mng(9000, 9000),
    "pict-9000": lambda: h.pict_from(imagemagick_pict(), 9000, 9000),
    # Damaged data and header values that crash FreeImage's readers (heap
    # corruption, a wait for ever), found by mutating small files.
    "pict-row-overflow": lambda: h.pict_row_overflow(imagemagick_pict()),
    "pict-1-bit-direct": lambda: h.pict_pixel_size(imagemagick_pict(), 1),
    "pict-bounds-wider-than-rows": lambda: h.pict_bounds_right(imagemagick_pict(), 91),
    "psd-depth-32776": lambda: h.psd(4, 4, 3, 0x8008),
    "psd-rle-row-overflow": lambda: h.psd_rle_overflow(),
    "xbm-control-character": lambda: h.xbm(16, 2).replace(b"{\n", b"{\x7f") + b"0x00," * 4,
    # Layouts that make FreeImage's TIFF reader assert (abort) or write
    # outside its bitmap.
    "tiff-1bit-8-samples": lambda: tiff_layout(1, 8),
    "tiff-1bit-16-samples": lambda: tiff_layout(1, 16),
    "tiff-1bit-planar": lambda: tiff_layout(1, 1, planar=2),
    "tiff-4bit-planar": lambda: tiff_layout(4, 4, planar=2),
    "tiff-4bit-palette-4-samples": lambda: tiff_layout(4, 4, 3),
    "tiff-8bit-palette-signed": lambda: tiff_layout(8, 2, 3, 2),
    "tiff-cmyk-float": lambda: tiff_layout(16, 3, 5, 3),
    "tiff-cmyk-32bit": lambda: tiff_layout(32, 4, 5, 3),
    "tiff-cmyk-2-planar": lambda: tiff_layout(8, 2, 5, 1, 2),
    "tiff-ifd-past-end": lambda: h.tiff_basic(4, 4)[:12],
    # Sun raster: a colour map on a 24-bit picture.
    "ras-24bit-colour-map": lambda: (
        __import__("struct").pack(">8I", 0x59A66A95, 4, 4, 24, 64, 1, 1, 6) + b"\x55" * 70),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_file_is_refused_in_time_and_memory(tmp_path, name):
    path = tmp_path / ("hostile-" + name)
    path.write_bytes(HOSTILE[name]())
    status, report, err = run_in_child(LOAD, path)
    assert status == 0, "child died (%d): %s" % (status, err)
    assert report["size"] is None, report
    assert report["seconds"] < 1.0, report
    assert report["peak"] < LIMIT, report


def black_file(fmt, mode, size, **options):
    out = io.BytesIO()
    Image.new(mode, size, 0).save(out, fmt, **options)
    return out.getvalue()


DENSE_HONEST = {  # the densest coding of each format: must not pass for a lie
    "png-rgb": lambda: black_file("PNG", "RGB", (3000, 2000), compress_level=9),
    "png-1bit": lambda: black_file("PNG", "1", (4000, 4000), compress_level=9),
    "jpeg": lambda: black_file("JPEG", "RGB", (4000, 3000), quality=50),
    "jpeg-progressive": lambda: black_file("JPEG", "L", (4000, 3000), progressive=True),
    "gif": lambda: black_file("GIF", "P", (3000, 3000)),
    "tiff-deflate": lambda: black_file("TIFF", "RGB", (3000, 2000), compression="tiff_adobe_deflate"),
    "tiff-packbits": lambda: black_file("TIFF", "L", (3000, 2000), compression="packbits"),
    "tiff-lzw": lambda: black_file("TIFF", "RGB", (3000, 2000), compression="tiff_lzw"),
    "tiff-g4": lambda: black_file("TIFF", "1", (3000, 3000), compression="group4"),
    "tga-rle": lambda: black_file("TGA", "RGB", (3000, 2000), compression="tga_rle"),
    "pcx": lambda: black_file("PCX", "L", (3000, 2000)),
    "webp-lossless": lambda: black_file("WEBP", "RGB", (3000, 2000), lossless=True),
    "webp-lossy": lambda: black_file("WEBP", "RGB", (3000, 2000), quality=10),
}


def test_honest_pict_loads(tmp_path):
    path = tmp_path / "honest.pict"
    path.write_bytes(imagemagick_pict())
    handle = pf.LoadVelImage(str(path), pc.VELIMAGE_RGB24)
    assert handle is not None
    try:
        assert (pc.VelImage_width_get(handle), pc.VelImage_height_get(handle)) == (16, 16)
        assert pc.VelImage2pystring(handle)[:3] == bytes([200, 30, 60])
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


@pytest.mark.parametrize("name", sorted(DENSE_HONEST))
def test_densest_honest_files_still_load(tmp_path, name):
    path = tmp_path / ("dense-" + name)
    path.write_bytes(DENSE_HONEST[name]())
    with Image.open(path) as im:
        width, height = im.size
    handle = pf.LoadVelImage(str(path))
    assert handle is not None, "%s of %d bytes refused" % (name, path.stat().st_size)
    try:
        assert (pc.VelImage_width_get(handle), pc.VelImage_height_get(handle)) == (width, height)
        assert not np.frombuffer(pc.VelImage2pystring(handle), np.uint8).any()
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


# The faults that reach FreeImage's plug-ins: run past every header check, they
# crash, abort, hang or read freed memory inside the decoder process, and the
# load answers None with why; the interpreter never sees them.
PSD_SAMPLE = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/psd.psd"


def psd_rle_mutated(at, value):
    """One byte of the run-length rows of a real PSD changed (the sample of
    golang-github-gabriel-vasile-mimetype-dev); each of these crashed FreeImage."""
    if not os.path.exists(PSD_SAMPLE):
        pytest.skip("golang-github-gabriel-vasile-mimetype-dev is not installed")
    with open(PSD_SAMPLE, "rb") as f:
        data = bytearray(f.read())
    data[at] = value
    return bytes(data)


DECODER_FAULTS = {  # name: (maker, what the load must say)
    "jpeg-9-components": (h.jpeg_nine_components, "the image decoder stopped on this file"),
    "jpeg-xr-assertion": (lambda: h.JXR_144_BYTES, "the image decoder stopped on this file"),
    "exr-28-bytes": (lambda: h.EXR_28_BYTES, "the image decoder took longer than 2 s on this file"),
    "tiff-icc-count-past-end": (lambda: h.tiff_icc_mutated(0x7FFFFFF0), None),
    "tiff-icc-count-zero": (lambda: h.tiff_icc_mutated(0), None),
    "tiff-icc-count-one": (lambda: h.tiff_icc_mutated(1), None),
}
for _at, _value in [(18864, 117), (24186, 52), (25748, 110), (21416, 14), (22624, 119), (20164, 118)]:
    DECODER_FAULTS["psd-rle-%d-%d" % (_at, _value)] = (
        lambda at=_at, value=_value: psd_rle_mutated(at, value), None)

LOAD_WITH_TIMEOUT = r'''
import os
os.environ["VEL_IMAGE_DECODER_TIMEOUT"] = "2"
import pixelcore as pc, pixelfile as pf
image = pf.LoadVelImage(ARGS[0])
size = None if image is None else [pc.VelImage_width_get(image), pc.VelImage_height_get(image)]
report(size=size, reason=pf.last_error(), again=pf.LoadVelImage(ARGS[1]) is not None)
'''


@pytest.mark.parametrize("name", sorted(DECODER_FAULTS))
def test_decoder_faults_end_in_none_not_in_the_interpreter(tmp_path, name):
    maker, reason = DECODER_FAULTS[name]
    if SANITIZED and name == "jpeg-9-components":
        reason = None  # libjpeg's overrun lands in the sanitizer's red zones and goes unseen
    path, honest = tmp_path / ("fault-" + name), tmp_path / "honest.png"
    path.write_bytes(maker())
    Image.new("RGB", (5, 3), (1, 2, 3)).save(honest)
    status, report, err = run_in_child(LOAD_WITH_TIMEOUT, path, honest)
    assert status == 0, "child died (%d): %s" % (status, err)
    assert report["again"], "the load after it failed"
    if reason is not None:
        assert report["size"] is None and report["reason"].startswith(reason), report
    elif report["size"] is None:  # refused or stopped: either way, with the reason
        assert report["reason"], report
