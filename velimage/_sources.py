"""The two frame sources behind a Video: vidreel's reader and filmscan's.

Each gives the frame count, the size of the stored picture, every frame's
presentation time (the engine's index, or the movie's sample table), the rate
the file states, the display rotation, and renders frames by number straight
into an array the caller gives (read_into), with the interpreter lock
released. frame(n) gives the reader's own frame image, whose pixels change
with the next frame.
"""
import fractions
import math

import numpy as np

import filmscan as _fs
import pixelcore as _pc
import vidreel as _vr

from . import _errors

_FORMAT = {"rgb": _pc.VELIMAGE_RGB24, "bgr": _pc.VELIMAGE_BGR24}


# An array of frames this big or bigger (a batch) gets memory of its own,
# which goes back to a small cache when the array and every view of it are
# gone, and from there to the next batch of that size with its pages in
# memory: fresh memory costs a page fault for every page the frames write,
# about half as long as decoding them. The cache keeps two such buffers, 640 MB in
# all, which the kernel may take back whenever it needs memory.
REUSED_FROM = 16 << 20


def new_array(shape, dtype):
    """An uninitialised C-contiguous writable array (numpy.empty), for batches from reused memory."""
    nbytes = math.prod(shape) * dtype.itemsize
    if nbytes < REUSED_FROM:
        return np.empty(shape, dtype)
    return np.frombuffer(_vr._frame_memory(nbytes), dtype).reshape(shape)


def exact_rate(fps):
    """The frame rate a float stands for, as a fraction (29.97002997 -> 30000/1001)."""
    return fractions.Fraction(fps).limit_denominator(1001 * 1000)


class _Times:
    """Frame times as the module gives them: pts and durations in time_base units."""

    def __init__(self, answer):
        if answer is None:
            answer = (b"", b"", 0, 1)
        pts, durations, num, den = answer
        self.pts = np.frombuffer(pts, np.int64)          # read-only: bytes underneath
        self.durations = np.frombuffer(durations, np.int64)
        self.time_base = fractions.Fraction(num, den) if num > 0 and den > 0 else fractions.Fraction(0)


class _Facts:
    def __init__(self, answer):
        rate_num, rate_den, rotation = answer if answer is not None else (0, 1, 0)
        self.rate = fractions.Fraction(rate_num, rate_den) if rate_num > 0 and rate_den > 0 else None
        self.rotation = rotation


class AviSource:
    """vidreel: any frame by number, exactly, in any container FFmpeg reads;
    from a file, bytes-like data or a binary file object (stream)."""

    def __init__(self, path, order, threads=None, stream=None):
        _vr.AVIFileInit()
        try:
            self._reader = _vr._new_reader(path, _FORMAT[order], 0, threads, stream)
        except BaseException:
            _vr.AVIFileExit()
            raise
        # Why it failed, or for an open that succeeds, why part of it is missing.
        reason = _vr.last_error(), _vr.last_errno()
        self.warning = reason[0]
        if not _vr.CAVIFileReader_IsOpen(self._reader):
            error = _errors.failure(_vr, "not a video this reader can open",
                                    path if stream is None else None, readable=stream is None,
                                    reason=reason)
            if stream is not None:
                error = ValueError("%s: not a video this reader can open%s"
                                   % (path, ": " + reason[0] if reason[0] else ""))
            self.close()
            raise error
        self.frames = _vr.CAVIFileReader_Frames(self._reader)
        self.size = (_vr.CAVIFileReader_Width(self._reader), _vr.CAVIFileReader_Height(self._reader))
        self.times = _Times(_vr._frame_times(self._reader))
        facts = _Facts(_vr._stream_facts(self._reader))
        self.fps = facts.rate or exact_rate(_vr.CAVIFileReader_FPS(self._reader))
        self.rotation = facts.rotation

    def read_into(self, numbers, out, fmt):
        _vr._read_frames(self._reader, numbers, out, fmt)

    def frame(self, n):
        image = _vr.CAVIFileReader_GetFrameN(self._reader, n)
        if image is None:
            raise _errors.failure(_vr, "frame %d cannot be read" % n)
        return image

    def close(self):
        if self._reader is not None:
            _vr.delete_CAVIFileReader(self._reader)
            self._reader = None
            _vr.AVIFileExit()


class MovieSource:
    """filmscan: the movie's samples, by number; from a file by path."""

    def __init__(self, path, order, threads=None):
        if not _fs.DoQTInit():
            raise _errors.failure(_fs, "the movie toolbox cannot start")
        self._reader = _fs.new_QTMovieReader()
        # A failed setup releases the reader itself.
        try:
            ok = _fs._setup_reader(self._reader, path, _FORMAT[order], threads)
        except BaseException:
            _fs.delete_QTMovieReader(self._reader)
            _fs.QTCleanUp()
            raise
        if not ok:
            self._reader = None
            error = _errors.failure(_fs, "not a movie this reader can open", path, readable=True)
            _fs.QTCleanUp()
            raise error
        self.warning = _fs.last_error()
        self.times = _Times(_fs._frame_times(self._reader))
        self.frames = len(self.times.pts)
        duration = _fs.QTMovieReader_duration_get(self._reader)
        facts = _Facts(_fs._stream_facts(self._reader))
        self.fps = facts.rate or (fractions.Fraction(self.frames * 1000, duration) if duration > 0
                                  else fractions.Fraction(0))
        self.rotation = facts.rotation
        self.size = (_fs.QTMovieReader_width_get(self._reader), _fs.QTMovieReader_height_get(self._reader))
        self._current = 0

    def read_into(self, numbers, out, fmt):
        _fs._read_frames(self._reader, numbers, out, fmt)

    def frame(self, n):
        """The reader's frame image showing sample n, stepped to from where it stands."""
        if self._current is None or n < self._current - n:
            if not _fs.QTMR_goto(self._reader, 0):
                raise _errors.failure(_fs, "frame 0 cannot be shown")
            self._current = 0
        while self._current < n:
            self._step(_fs.QTMR_next, n)
            self._current += 1
        while self._current > n:
            self._step(_fs.QTMR_prev, n)
            self._current -= 1
        return _fs.QTMovieReader_vimg_get(self._reader)

    def _step(self, move, n):
        if not move(self._reader):
            self._current = None
            raise _errors.failure(_fs, "frame %d cannot be shown" % n)

    def close(self):
        if self._reader is not None:
            _fs.DisposeQTMovieReader(self._reader)
            self._reader = None
            _fs.QTCleanUp()
