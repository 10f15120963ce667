"""velimage: the decoder's threads chosen per video, e.g. one each when many
videos are read at once on their own Python threads.

    python3 examples/decoder_threads.py VIDEO [VIDEO ...]
"""
import sys
import threading
from typing import Dict

import velimage

means: Dict[str, float] = {}


def read(path: str) -> None:
    with velimage.open_video(path, threads=1) as video:   # one decoder thread each
        total = sum(float(frame.mean()) for frame in video[::5])
        means[path] = total / len(range(0, len(video), 5))


workers = [threading.Thread(target=read, args=(p,)) for p in sys.argv[1:]]
for w in workers:
    w.start()
for w in workers:
    w.join()
for p in sys.argv[1:]:
    print(p, round(means[p], 3))
