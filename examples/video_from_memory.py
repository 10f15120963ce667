"""velimage: a video read from memory or from a file object: bytes, an
io.BytesIO, or a file inside a zip archive, without writing it anywhere.

    python3 examples/video_from_memory.py VIDEO_OR_ZIP [MEMBER]
"""
import io
import sys
import zipfile

import velimage

path = sys.argv[1]
if zipfile.is_zipfile(path):
    with zipfile.ZipFile(path) as archive:
        member = sys.argv[2] if len(sys.argv) > 2 else archive.namelist()[0]
        with archive.open(member) as inside, velimage.open_video(inside) as video:
            print("%s in %s: %d frames, %d x %d" % (member, path, len(video), *video.size))
else:
    with open(path, "rb") as f:
        data = f.read()
    with velimage.open_video(io.BytesIO(data)) as video:
        print("from memory: %d frames, %d x %d, frame 0 mean %.2f"
              % (len(video), *video.size, float(video[0].mean())))
