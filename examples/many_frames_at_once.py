"""velimage: many frames in one call, by number and by time, as one array,
decoded in the cheapest order; and a reused output array.

    python3 examples/many_frames_at_once.py VIDEO [COUNT]
"""
import sys

import numpy as np

import velimage

path = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 8

with velimage.open_video(path) as video:
    picks = np.linspace(0, len(video) - 1, count).astype(np.int64)
    batch = video.get_frames(picks)                       # (count, height, width, 3)
    print("frames", picks.tolist(), "->", batch.shape, batch.dtype)
    seconds = [video.duration * k / count for k in range(count)]
    out = np.empty_like(batch)
    video.get_frames_at(seconds, out=out)                 # filled in place
    print("at", [round(s, 3) for s in seconds], "mean", round(float(out.mean()), 2))
