"""Scaling pictures down to fit a box, averaging the source pixels behind each one."""
import numpy as np


def fit(width, height, box_w, box_h):
    """The largest size of the same shape within the box, never larger than the source."""
    k = min(box_w / width, box_h / height, 1.0)
    return max(1, round(width * k)), max(1, round(height * k))


def resize_area(array, width, height):
    """(h, w, c) uint8 array shrunk (never enlarged) to (height, width, c): each output
    pixel averages the source rectangle it covers, rounded to nearest."""
    h, w = array.shape[:2]
    if (w, h) == (width, height):
        return array.copy()
    if h % height == 0 and w % width == 0:
        return _shrink_by_whole_factors(array, h // height, w // width)
    ys = np.arange(height + 1) * h // height   # source rows and columns behind each pixel
    xs = np.arange(width + 1) * w // width
    sums = np.add.reduceat(array, xs[:-1], axis=1, dtype=np.uint32)  # along rows: faster
    sums = np.add.reduceat(sums, ys[:-1], axis=0)
    area = (np.diff(ys)[:, None] * np.diff(xs)[None, :])[..., None].astype(np.uint32)
    return ((sums + area // 2) // area).astype(np.uint8)


def _shrink_by_whole_factors(array, fy, fx):
    """resize_area for sizes that divide the source's (1280 x 720 into 320 x 180): the
    rows of each group added one at a time, then the pixels of each group, in place on
    one wide array: three times faster than numpy's sum over a reshaped axis."""
    h, w, c = array.shape
    wide = np.uint16 if fy * fx * 255 + fy * fx // 2 < 1 << 16 else np.uint32
    groups = array.reshape(h // fy, fy, w * c)
    rows = groups[:, 0].astype(wide)
    for k in range(1, fy):
        rows += groups[:, k]
    pixels = rows.reshape(h // fy, w // fx, fx, c)
    sums = pixels[:, :, 0].copy()
    for k in range(1, fx):
        sums += pixels[:, :, k]
    area = fy * fx
    sums += area // 2
    sums //= area
    return sums.astype(np.uint8)
