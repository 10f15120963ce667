"""velimage: every Nth frame of a video saved as a PNG file.

    python3 examples/every_nth_frame.py VIDEO [N] [OUT_DIR]
"""
import os
import sys

import velimage

path = sys.argv[1]
step = int(sys.argv[2]) if len(sys.argv) > 2 else 10
out = sys.argv[3] if len(sys.argv) > 3 else "."

with velimage.open_video(path) as video:
    for n in range(0, len(video), step):
        velimage.write_image(os.path.join(out, "frame%05d.png" % n), video[n])
