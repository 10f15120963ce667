"""numpy arrays over VelImage pixels, and VelImages filled from numpy arrays.

An image's rows lie `widthStep` bytes apart, so the array over them has shape
(height, width, channels) (or (height, width) for one channel) and row stride
widthStep. With pixelcore's memoryview the array is the image's memory itself;
without it, one copy through bytes.
"""
import numpy as np

import pixelcore as _pc

# channels -> VelImage format, by channel order
_FORMATS = {
    ("rgb", 1): _pc.VELIMAGE_GRAY8, ("bgr", 1): _pc.VELIMAGE_GRAY8,
    ("rgb", 3): _pc.VELIMAGE_RGB24, ("bgr", 3): _pc.VELIMAGE_BGR24,
    ("rgb", 4): _pc.VELIMAGE_RGBA32, ("bgr", 4): _pc.VELIMAGE_BGRA32,
}


def check_order(order):
    """order in lower case; ValueError for anything but "rgb" or "bgr"."""
    if not isinstance(order, str) or order.lower() not in ("rgb", "bgr"):
        raise ValueError("order must be 'rgb' or 'bgr', not %r" % (order,))
    return order.lower()


def view(image):
    """The image's pixels as an array: its own memory where pixelcore can show it.

    The caller must keep the image alive while using the array, and must not
    write to it unless the image is theirs.
    """
    memoryview_of = getattr(_pc, "VelImage2memoryview", None)
    if memoryview_of is not None:
        return np.asarray(memoryview_of(image))
    height = _pc.VelImage_height_get(image)
    width = _pc.VelImage_width_get(image)
    channels = _pc.VelImage_nChannels_get(image)
    step = _pc.VelImage_widthStep_get(image)
    data = np.frombuffer(_pc.VelImage2pystring(image), np.uint8)
    shape, strides = (height, width, channels), (step, channels, 1)
    if channels == 1:
        shape, strides = shape[:2], strides[:2]
    return np.lib.stride_tricks.as_strided(data, shape, strides, writeable=False)


def copy(image):
    """A new, C-contiguous, writable array holding the image's pixels."""
    return np.array(view(image), copy=True)


def as_image_array(array, name="array"):
    """array as a uint8 numpy array of shape (h, w) or (h, w, 1|3|4), not copied.

    TypeError when it is no array at all, ValueError when it cannot be a picture.
    """
    if not isinstance(array, np.ndarray):
        if not hasattr(array, "__array__") and not hasattr(array, "__array_interface__") \
                and not isinstance(array, (list, tuple, memoryview)):
            raise TypeError("%s must be a numpy array, not %s" % (name, type(array).__name__))
        array = np.asarray(array)
    if array.dtype != np.uint8:
        raise ValueError("%s must hold uint8 samples, got %s" % (name, array.dtype))
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    if not (array.ndim == 2 or (array.ndim == 3 and array.shape[2] in (3, 4))):
        raise ValueError("%s must have shape (height, width) or (height, width, 3 or 4), got %s"
                         % (name, array.shape))
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError("%s is empty: shape %s" % (name, array.shape))
    return array


def new_image(array, order, align, origin=0):
    """A new VelImage (the caller disposes of it) holding array's pixels.

    array comes from as_image_array; its layout may be anything (strides,
    padding, negative steps): the pixels are copied once, into the image's rows.
    """
    height, width = array.shape[:2]
    channels = 1 if array.ndim == 2 else array.shape[2]
    image = _pc.CreateVelImage(width, height, _FORMATS[order, channels], 8, origin, align)
    try:
        fill(image, array)
    except BaseException:
        _pc.DisposeVelImage(image)
        raise
    return image


def fill(image, array):
    """Copies array (shaped like the image's pixels) into the image's rows."""
    if hasattr(_pc, "VelImage2memoryview"):
        rows = view(image)
        np.copyto(rows, array.reshape(rows.shape))
        return
    step = _pc.VelImage_widthStep_get(image)
    rows = np.zeros((array.shape[0], step), np.uint8)
    rows[:, :array[0].size] = array.reshape(array.shape[0], -1)
    _pc.pystring2VelImage(image, rows)
