"""velimage: write a video from numpy frames, then read it back.

    python3 examples/write_video.py [OUT.avi]
"""
import sys

import numpy as np

import velimage

path = sys.argv[1] if len(sys.argv) > 1 else "ramp.avi"

with velimage.VideoWriter(path, 30000 / 1001, fourcc="MJPG") as out:   # kept as 30000/1001
    for i in range(60):
        frame = np.zeros((240, 320, 3), np.uint8)
        frame[:, : 4 * i + 4] = (255, 128, 0)                           # an orange bar grows
        out.write(frame)

with velimage.open_video(path) as video:
    print("%s: %d frames, %s fps, %dx%d" % (path, len(video), video.fps, *video.size))
