"""Saving a video's pictures on a thread beside the one decoding it.

The image encoders release the GIL, so while a picture is being encoded the
worker's own thread decodes the next frame: one worker keeps a core busy on each
instead of taking turns. Pictures are saved, and reported, in the order given.
"""
import collections
from concurrent.futures import ThreadPoolExecutor

from velimage.batch import outputs
from velimage.batch.video import save_picture

SAVE_THREADS = 1   # with more, 4 workers already fill a loaded machine's cores
IN_FLIGHT = 2      # frames waiting per save thread: bounds the memory a worker holds


def _save(final, array, quality):
    with outputs.written(final) as tmp:
        save_picture(tmp, array, quality)
    return final


class OrderedSaver:
    """save(final, array) returns at once (after an earlier save when too many wait);
    on_saved(final) is called in order as they finish. Leaving the block waits for
    every save, and raises the first save's error after reporting those before it.
    batch: pictures that come at once (a bulk read's chunk), which may all wait
    beside the others, so that decoding goes on while they are saved."""

    def __init__(self, quality, on_saved, threads=SAVE_THREADS, batch=1):
        self._quality, self._on_saved = quality, on_saved
        self._pool = ThreadPoolExecutor(max_workers=threads)
        self._waiting = collections.deque()
        self._limit = threads * IN_FLIGHT + batch - 1

    def save(self, final, array):
        if len(self._waiting) >= self._limit:
            self._collect_one()
        self._waiting.append(self._pool.submit(_save, final, array, self._quality))

    def _collect_one(self):
        self._on_saved(self._waiting.popleft().result())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            while self._waiting:
                self._collect_one()
        finally:
            for future in self._waiting:   # after a failed save: the later ones end too
                future.cancel()
            self._pool.shutdown(wait=True)
