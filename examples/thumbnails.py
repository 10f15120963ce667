"""velimage: one thumbnail a second, a quarter of the size, as JPEG files.

    python3 examples/thumbnails.py VIDEO [OUT_DIR]
"""
import os
import sys

import velimage

path = sys.argv[1]
out = sys.argv[2] if len(sys.argv) > 2 else "."

with velimage.open_video(path, copy=False) as video:       # views: no copy per frame
    for second in range(int(video.duration)):
        frame = video.at(second)
        velimage.write_image(os.path.join(out, "thumb%04d.jpg" % second), frame[::4, ::4], quality=85)
