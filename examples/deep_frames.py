"""velimage: 16 bits a channel, so 10- and 12-bit video keeps its bits.

    python3 examples/deep_frames.py VIDEO [FRAME] [OUT.npy]
"""
import sys

import numpy as np

import velimage

path = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 0
out = sys.argv[3] if len(sys.argv) > 3 else "frame16.npy"

with velimage.open_video(path, dtype=np.uint16) as video:
    frame = video[n]                      # (height, width, 3) uint16, 0-65535
    levels = len(np.unique(frame[:, :, 1]))
    print("frame %d: %s %s, %d green levels, %d to %d" % (n, frame.shape, frame.dtype, levels,
                                                          frame.min(), frame.max()))
    np.save(out, frame)
