"""The one place the batch meets the velimage layer: videos opened with open_video,
frames as BGR numpy arrays, pictures saved with write_image, AVI files written
with VideoWriter, and every failure turned into a reason in words."""
import errno
import os
from contextlib import contextmanager
import fractions
import warnings

import velimage
import vidreel

# Reasons a user reads in the manifest, by the OS error number behind them.
OS_REASONS = {
    errno.ENOENT: "file not found",
    errno.EISDIR: "is a directory",
    errno.EACCES: "permission denied",
    errno.EPERM: "permission denied",
    errno.ENOSPC: "no space left on the device",
    errno.EDQUOT: "disk quota exceeded",
    errno.EROFS: "read-only file system",
}

# A truncated video's warning goes to its manifest line (Video.warning), not to
# the worker's stderr: silenced for this module's own opens only.
warnings.filterwarnings("ignore", category=velimage.VideoWarning, module=__name__)


class VideoError(Exception):
    """A reason of the batch's own why a video cannot be done."""


def reason(error, path):
    """Why a video failed, in words, without repeating its path."""
    if isinstance(error, OSError) and error.errno in OS_REASONS:
        return OS_REASONS[error.errno]
    if isinstance(error, OSError) and error.strerror:
        return error.strerror[0].lower() + error.strerror[1:]
    if isinstance(error, (VideoError, ValueError, IndexError, OSError)):
        text = str(error)
        prefix = os.fsdecode(path) + ": "
        return text[len(prefix):] if text.startswith(prefix) else text
    return "internal error: %s: %s" % (type(error).__name__, error)


# Frames a bulk read decodes at once: the reader takes them in its cheapest order
# (decoding on through the frames between, passing over pictures that none of them
# needs), and a chunk's pictures can be saved while the next chunk decodes. Fewer
# for large pictures, so that a worker holds a few chunks of at most CHUNK_BYTES.
CHUNK = 4
CHUNK_BYTES = 16 << 20

# glibc's mallopt parameters, and the values keep_freed_buffers sets.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
KEEP_FREED_BYTES = 256 << 20   # freed memory a process keeps for its next buffers
HEAP_UP_TO_BYTES = 32 << 20    # buffers up to this size come from the heap


def _find_mallopt():
    """The C library's mallopt, or None. Looked up once, here, at import: a process
    forked from a threaded one must not look symbols up (the loader's lock may be held
    by a thread that is not in the child)."""
    import ctypes
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return None
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return mallopt


_mallopt = _find_mallopt()


def keep_freed_buffers():
    """Frame-sized buffers (decoded pictures, arrays of a frame, a picture's encoded
    bytes) from the heap, and freed ones kept for the next, in this process: with
    glibc's defaults a thread's freed buffers go back to the system and each new one
    is faulted in afresh, a tenth of a worker's time. The process's memory then stays
    at its largest so far. False, changing nothing, where the C library has no mallopt."""
    return _mallopt is not None and bool(_mallopt(M_MMAP_THRESHOLD, HEAP_UP_TO_BYTES) and
                                         _mallopt(M_TRIM_THRESHOLD, KEEP_FREED_BYTES))


class Video:
    """An open video: frames, exact fps, size and length; frames as BGR arrays."""

    def __init__(self, path):
        self.path = path
        self._video = velimage.open_video(path, order="bgr", copy=False)
        self.warning = self._video.warning
        self.frames = len(self._video)
        self.fps = self._video.fps
        self.width, self.height = self._video.size
        if self.frames <= 0:
            self.close()
            raise VideoError("no frames")
        # frames_of's frames a read
        self.chunk = max(1, min(CHUNK, CHUNK_BYTES // (self.width * self.height * 3)))

    @property
    def duration(self):
        """Seconds from the first frame's time to the end of the last that can be read, as
        the reader's frame times give them (a variable rate counts as it is), a float."""
        pts = self._video.pts
        if self.warning and len(pts) > 1:
            # Cut short: the last frame there may be given the length up to where the
            # stream was to end; it lasts as long as the one before it.
            end = int(pts[-1]) + int(pts[-1]) - int(pts[-2])
            return float((end - int(pts[0])) * self._video.time_base)
        return self._video.duration

    def frame_at(self, seconds, clamp=True):
        """The number of the frame showing at a time in seconds from the first frame: the
        last frame whose time is at or before it, by the reader's exact frame times. A
        time past the end gives the last frame (clamp) or None."""
        start = int(self._video.pts[0]) * self._video.time_base
        try:
            n = self._video.index_at(start + fractions.Fraction(seconds))
        except IndexError:
            n = self.frames
        if n < self.frames:
            return n
        return self.frames - 1 if clamp else None

    def read(self, n):
        """Frame n as a (height, width, 3) BGR array of its own."""
        return self._video[n].copy()

    def view(self, n):
        """Frame n as a read-only (height, width, 3) BGR view, valid until the next read."""
        return self._video[n]

    def frames_of(self, numbers):
        """(n, frame) for each frame number in numbers (increasing), each frame a BGR array
        of its own, read a chunk at a time by the reader's bulk call."""
        chunk = self.chunk
        for i in range(0, len(numbers), chunk):
            some = numbers[i:i + chunk]
            yield from zip(some, self._video.get_frames(some))

    def close(self):
        self._video.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def save_picture(path, array, quality=None):
    """Save a BGR array in the format of the path's extension (quality: JPEG, WebP)."""
    velimage.write_image(path, array, order="bgr", quality=quality)


@contextmanager
def avi_writer(path, video, fourcc, quality=None):
    """A VideoWriter for BGR frames of video's size at its exact rate (quality 0..100, None
    the writer's own); closed on leaving."""
    writer = velimage.VideoWriter(path, video.fps, fourcc=fourcc, quality=quality,
                                  size=(video.width, video.height), order="bgr")
    try:
        yield writer
    finally:
        writer.close()


@contextmanager
def frame_reader(path):
    """A vidreel reader of the file, for code that reads frames by number and by time
    (contact sheets); the file was opened once as a Video before, so it opens."""
    vidreel.AVIFileInit()
    reader = vidreel.new_CAVIFileReader(path)
    try:
        if not vidreel.CAVIFileReader_IsOpen(reader):
            raise VideoError("not a video this reader can open")
        yield reader
    finally:
        vidreel.delete_CAVIFileReader(reader)
        vidreel.AVIFileExit()
