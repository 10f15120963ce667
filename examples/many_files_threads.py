"""velimage: read many videos at once on threads, the middle frame of each.

The modules run their long calls without the interpreter lock, so threads
decode in parallel.

    python3 examples/many_files_threads.py VIDEO...
"""
import sys
from concurrent.futures import ThreadPoolExecutor

import velimage


def middle_frame_mean(path: str) -> float:
    with velimage.open_video(path) as video:
        return float(video[len(video) // 2].mean())


with ThreadPoolExecutor(max_workers=4) as pool:
    for path, mean in zip(sys.argv[1:], pool.map(middle_frame_mean, sys.argv[1:])):
        print("%s: middle frame's mean level %.1f" % (path, mean))
