"""velimage: a phone video's frames as a player shows them (its display
rotation applied), or as stored.

    python3 examples/upright_video.py VIDEO [OUT_DIR]
"""
import os
import sys

import velimage

path = sys.argv[1]
out = sys.argv[2] if len(sys.argv) > 2 else "."

with velimage.open_video(path) as video:
    print("display rotation %d degrees, frames come out %d x %d" % (video.rotation, *video.size))
    velimage.write_image(os.path.join(out, "shown.png"), video[0])
with velimage.open_video(path, rotate=False) as video:
    print("stored pictures are %d x %d" % video.size)
    velimage.write_image(os.path.join(out, "stored.png"), video[0])
