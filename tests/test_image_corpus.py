"""Real image files that Debian packages ship, loaded with LoadVelImage and
compared with Pillow's decode of the same file. A file that Pillow cannot
decode proves nothing about us and is skipped; a package that is not
installed is skipped (scripts/test.sh installs wx3.2-examples and
python3-imageio; libtk8.6 comes with python3-tk). Formats FreeImage does not
read (the .ani cursor, .svg) are left out."""
import glob
import os

import numpy as np
import pytest
from PIL import Image

import pixelcore as pc
import pixelfile as pf

WX = "/usr/share/doc/wx3.2-examples/examples/samples"
CORPUS = [  # (Debian package, file patterns)
    ("wx3.2-examples", [WX + "/image/*." + ext for ext in
                        ("bmp", "cur", "gif", "ico", "jpg", "pcx", "png", "pnm", "tga", "tif", "xpm", "xbm")]
     + [WX + "/drawing/*.bmp", WX + "/help/*.gif", WX + "/help/*.bmp", WX + "/html/test/*.bmp"]),
    ("libtk8.6", ["/usr/share/tcltk/tk8.6/images/*.gif"]),
    ("python3-imageio", ["/usr/lib/python3/dist-packages/imageio/resources/images/*.png",
                         "/usr/lib/python3/dist-packages/imageio/resources/images/*.gif"]),
    ("cmake-data", ["/usr/share/doc/cmake-data/CMakeLogo.gif"]),
    ("python3-distributed", ["/usr/lib/python3/dist-packages/distributed/http/static/images/favicon.ico"]),
    ("golang-github-gabriel-vasile-mimetype-dev",
     ["/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/" + name
      for name in ("jpg.jpg", "psd.psd", "apng.png")]),
]
FILES = sorted({(package, path) for package, patterns in CORPUS
                for pattern in patterns for path in glob.glob(pattern)})

# Lossy decodes: the same libjpeg, up to rounding of its upsampling.
TOLERANCE = {".jpg": 3, ".jpeg": 3}


def pillow_picture(path):
    """Pillow's RGB decode of what FreeImage loads: the first picture (for ICO
    and CUR the first entry of the directory, not Pillow's largest)."""
    with Image.open(path) as im:
        if im.format in ("ICO", "CUR") and hasattr(im, "ico"):
            im = im.ico.frame(0)
        else:
            im.seek(0)
        return np.array(im.convert("RGB"))


def our_picture(path):
    handle = pf.LoadVelImage(path, pc.VELIMAGE_RGB24, 1, pc.VELIMAGE_ORIGIN_TL)
    if handle is None:
        return None
    try:
        width, height = pc.VelImage_width_get(handle), pc.VelImage_height_get(handle)
        return np.frombuffer(pc.VelImage2pystring(handle), np.uint8).reshape(height, width, 3)
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


@pytest.mark.skipif(not FILES, reason="none of the corpus packages is installed")
@pytest.mark.parametrize("package,path", FILES, ids=[os.path.relpath(p, "/usr/share") for _, p in FILES])
def test_real_file_matches_pillow(package, path):
    try:
        expected = pillow_picture(path)
    except Exception as error:  # noqa: BLE001 - whatever Pillow cannot decode
        pytest.skip("Pillow cannot decode it: %s" % error)
    if path.endswith(".xbm"):
        # Pillow shows set bits white; FreeImage, as X11 draws them, in the
        # foreground colour black on white.
        expected = 255 - expected
    got = our_picture(path)
    assert got is not None, "%s (from %s) did not load" % (path, package)
    assert got.shape == expected.shape
    diff = np.abs(got.astype(int) - expected)
    tolerance = TOLERANCE.get(os.path.splitext(path)[1].lower(), 0)
    assert diff.max() <= tolerance, "max difference %d, %.1f %% of samples differ" % (
        diff.max(), 100 * (diff > tolerance).mean())
