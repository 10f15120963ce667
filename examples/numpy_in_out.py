"""velimage: numpy in and out. A picture file becomes an array, numpy works
on it, and the result is saved as grey and as colour with alpha.

    python3 examples/numpy_in_out.py PICTURE [OUT_DIR]
"""
import os
import sys

import numpy as np

import velimage

path = sys.argv[1]
out = sys.argv[2] if len(sys.argv) > 2 else "."

picture = velimage.read_image(path)                          # (height, width, 3) uint8, RGB
grey = (picture @ np.array([0.299, 0.587, 0.114])).astype(np.uint8)
velimage.write_image(os.path.join(out, "grey.png"), grey)    # (height, width): one channel
alpha = np.dstack([picture, np.where(grey > 128, 255, 0).astype(np.uint8)])
velimage.write_image(os.path.join(out, "cut_out.png"), alpha)
velimage.write_image(os.path.join(out, "mirrored.png"), picture[:, ::-1])   # any layout
print("%s: %d x %d, mean grey %.1f" % (path, picture.shape[1], picture.shape[0], grey.mean()))
