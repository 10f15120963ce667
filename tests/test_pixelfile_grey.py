"""SaveVelImage's grey bit (flags | 0x1000000): one-channel images written as
8-bit grey where the format has grey, checked with Pillow; without the bit
they go out as colour with three equal components, as before."""
import numpy as np
import pytest
from PIL import Image

import pixelcore as pc
import pixelfile as pf

KEEP_GREY = pf.SAVE_KEEP_GREY
PNG_Z_BEST_COMPRESSION = 9


def grey_image(pic, origin):
    """A GRAY8 image of pic (upright), rows as origin says, junk in the padding."""
    h, w = pic.shape
    image = pc.CreateVelImage(w, h, pc.VELIMAGE_GRAY8, 8, origin, 4)
    rows = np.full((h, pc.VelImage_widthStep_get(image)), 0xAB, np.uint8)
    rows[:, :w] = pic if origin == pc.VELIMAGE_ORIGIN_TL else pic[::-1]
    pc.pystring2VelImage(image, rows.tobytes())
    return image


@pytest.fixture
def pic():
    return np.random.default_rng(5).integers(0, 256, (5, 7), dtype=np.uint8)


@pytest.mark.parametrize("origin", [pc.VELIMAGE_ORIGIN_TL, pc.VELIMAGE_ORIGIN_BL])
@pytest.mark.parametrize("ext", ["png", "tif", "tiff", "bmp", "pgm"])
def test_grey_bit_writes_grey_files(tmp_path, pic, origin, ext):
    image = grey_image(pic, origin)
    try:
        before = pc.VelImage2pystring(image)
        assert pf.SaveVelImage(str(tmp_path / ("g." + ext)), image, KEEP_GREY) == 1
        assert pc.VelImage2pystring(image) == before
    finally:
        pc.DisposeVelImage(image)
    with Image.open(tmp_path / ("g." + ext)) as im:
        assert im.mode == "L"
        assert np.array_equal(np.asarray(im), pic)


def test_grey_bit_with_freeimage_flags_and_jpeg(tmp_path):
    y, x = np.mgrid[0:16, 0:24]
    smooth = (x * 9 + y * 2).astype(np.uint8)
    image = grey_image(smooth, pc.VELIMAGE_ORIGIN_TL)
    try:
        assert pf.SaveVelImage(str(tmp_path / "z.png"), image, KEEP_GREY | PNG_Z_BEST_COMPRESSION) == 1
        assert pf.SaveVelImage(str(tmp_path / "q.jpg"), image, KEEP_GREY | 95) == 1
    finally:
        pc.DisposeVelImage(image)
    with Image.open(tmp_path / "z.png") as im:
        assert im.mode == "L" and np.array_equal(np.asarray(im), smooth)
    with Image.open(tmp_path / "q.jpg") as im:
        assert im.mode == "L"
        assert np.abs(np.asarray(im).astype(int) - smooth).mean() < 2


@pytest.mark.parametrize("name,flags", [("default.png", 0), ("flags.png", PNG_Z_BEST_COMPRESSION),
                                        ("default.tif", 0), ("colour-only.ppm", KEEP_GREY),
                                        ("colour-only.webp", KEEP_GREY | 100)])
def test_colour_without_the_bit_or_where_the_format_has_no_grey(tmp_path, pic, name, flags):
    image = grey_image(pic, pc.VELIMAGE_ORIGIN_TL)
    try:
        assert pf.SaveVelImage(str(tmp_path / name), image, flags) == 1
    finally:
        pc.DisposeVelImage(image)
    with Image.open(tmp_path / name) as im:
        assert im.mode == "RGB"
        rgb = np.asarray(im)
    exact = not name.endswith(".webp")
    assert np.abs(rgb.astype(int) - pic[:, :, None]).max() <= (0 if exact else 8)


def test_grey_bit_leaves_colour_images_and_refusals_alone(tmp_path):
    colour = pc.CreateVelImage(7, 5, pc.VELIMAGE_RGB24, 8, 0, 4)
    grey = grey_image(np.zeros((5, 7), np.uint8), pc.VELIMAGE_ORIGIN_TL)
    try:
        assert pf.SaveVelImage(str(tmp_path / "c.png"), colour, KEEP_GREY) == 1
        # GIF takes neither 24-bit colour nor, here, the grey bit: refused as before.
        assert pf.SaveVelImage(str(tmp_path / "g.gif"), grey, KEEP_GREY) == 0
    finally:
        pc.DisposeVelImage(colour)
        pc.DisposeVelImage(grey)
    with Image.open(tmp_path / "c.png") as im:
        assert im.mode == "RGB"
    assert not (tmp_path / "g.gif").exists()
