"""read_image and write_image: image files as numpy arrays, through FreeImage.

    picture = velimage.read_image("photo.jpg")            # (h, w, 3) RGB, uint8
    velimage.write_image("photo.png", picture, compression=9)
    velimage.write_image("photo.jpg", picture, quality=90)
"""
import os

import pixelcore as _pc
import pixelfile as _pf

from . import _errors, _pixels

# FreeImage save flags for the options, by extension. quality: JPEG 1..100 is
# the quality itself; WebP's low byte is the quality. compression: PNG's zlib
# level 0..9 (0 is its own flag, since 0 means the default level); TIFF by name.
_QUALITY_FORMATS = (".jpg", ".jpeg", ".jpe", ".jif", ".webp")
_TIFF_COMPRESSION = {"none": _pf.TIFF_NONE, "packbits": _pf.TIFF_PACKBITS,
                     "deflate": _pf.TIFF_DEFLATE, "adobe_deflate": _pf.TIFF_ADOBE_DEFLATE,
                     "lzw": _pf.TIFF_LZW, "jpeg": _pf.TIFF_JPEG}


def read_image(path, order="rgb"):
    """The picture in an image file as a new (height, width, 3) uint8 array.

    The format is recognised from the content; alpha is dropped. Raises
    FileNotFoundError, IsADirectoryError, PermissionError, or ValueError for a
    file that is no picture FreeImage reads.
    """
    _errors.check_path(path)
    order = _pixels.check_order(order)
    fmt = _pc.VELIMAGE_RGB24 if order == "rgb" else _pc.VELIMAGE_BGR24
    image = _pf.LoadVelImage(path, fmt, 1, _pc.VELIMAGE_ORIGIN_TL)
    if image is None:
        raise _errors.failure(_pf, "not a picture FreeImage can read", path, readable=True)
    try:
        return _pixels.copy(image)
    finally:
        _pc.DisposeVelImage(image)


def write_image(path, array, order="rgb", *, quality=None, compression=None):
    """Save a uint8 array of shape (h, w), (h, w, 1), (h, w, 3) or (h, w, 4).

    The format comes from the extension. Channels are in `order` ("rgb" or
    "bgr", alpha last). One-channel arrays are saved as 8-bit grey to PNG,
    TIFF, BMP, PGM and JPEG files, as colour with equal components elsewhere. quality (1..100) applies to JPEG and WebP, compression
    to PNG (zlib level 0..9) and TIFF ("none", "lzw", "deflate",
    "adobe_deflate", "packbits", "jpeg"). Any array layout is taken and copied
    once. Raises OSError with the reason (PermissionError, ENOSPC ...) when the
    file cannot be written, ValueError when the format cannot take the picture.
    """
    _errors.check_path(path)
    order = _pixels.check_order(order)
    array = _pixels.as_image_array(array)
    flags = _save_flags(os.fsdecode(path), quality, compression)
    if array.ndim == 2 or array.shape[2] == 1:
        flags |= _pf.SAVE_KEEP_GREY
    image = _pixels.new_image(array, order, 1)
    try:
        written = _pf.SaveVelImage(path, image, flags)
    finally:
        _pc.DisposeVelImage(image)
    if not written:
        raise _errors.failure(_pf, "the picture cannot be saved in this format", path)


def _save_flags(path, quality, compression):
    extension = os.path.splitext(path)[1].lower()
    flags = 0
    if quality is not None:
        if extension not in _QUALITY_FORMATS:
            raise ValueError("quality applies to JPEG and WebP files, not %r" % (extension or path))
        if isinstance(quality, bool) or not isinstance(quality, int):
            raise TypeError("quality must be an int, not %s" % type(quality).__name__)
        if not 1 <= quality <= 100:
            raise ValueError("quality must be 1..100, got %d" % quality)
        flags |= quality
    if compression is not None:
        if extension == ".png":
            if isinstance(compression, bool) or not isinstance(compression, int):
                raise TypeError("compression for PNG must be an int 0..9, not %s"
                                % type(compression).__name__)
            if not 0 <= compression <= 9:
                raise ValueError("compression for PNG must be 0..9, got %d" % compression)
            flags |= compression or _pf.PNG_Z_NO_COMPRESSION
        elif extension in (".tif", ".tiff"):
            if compression not in _TIFF_COMPRESSION:
                raise ValueError("compression for TIFF must be one of %s, got %r"
                                 % (", ".join(sorted(_TIFF_COMPRESSION)), compression))
            flags |= _TIFF_COMPRESSION[compression]
        else:
            raise ValueError("compression applies to PNG and TIFF files, not %r" % (extension or path))
    return flags
