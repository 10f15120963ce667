"""Scaling pictures down to fit a box, averaging the source pixels behind each one."""
import numpy as np


def fit(width, height, box_w, box_h):
    """The largest size of the same shape within the box, never larger than the source."""
    k = min(box_w / width, box_h / height, 1.0)
    return max(1, round(width * k)), max(1, round(height * k))


def _edges(src, dst):
    return np.round(np.arange(dst + 1) * (src / dst)).astype(np.intp)


def resize_area(array, width, height):
    """(h, w, c) uint8 array shrunk (never enlarged) to (height, width, c): each output
    pixel averages the source rectangle it covers, read off a summed-area table."""
    h, w = array.shape[:2]
    if (w, h) == (width, height):
        return array.copy()
    table = np.zeros((h + 1, w + 1, array.shape[2]), np.int64)
    table[1:, 1:] = array.astype(np.int64).cumsum(0).cumsum(1)
    ys, xs = _edges(h, height), _edges(w, width)
    y0, y1, x0, x1 = ys[:-1, None], ys[1:, None], xs[None, :-1], xs[None, 1:]
    sums = table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0]
    area = ((y1 - y0) * (x1 - x0))[..., None]
    return ((sums + area // 2) // area).astype(np.uint8)
