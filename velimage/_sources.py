"""The two frame sources behind a Video: vidreel's reader and filmscan's.

Each gives the frame count, the exact frame rate, the size, and the reader's
own frame image for a frame number; the image belongs to the reader, and its
pixels change with the next frame.
"""
import fractions

import filmscan as _fs
import pixelcore as _pc
import vidreel as _vr

from . import _errors

_FORMAT = {"rgb": _pc.VELIMAGE_RGB24, "bgr": _pc.VELIMAGE_BGR24}


def exact_rate(fps):
    """The frame rate a float stands for, as a fraction (29.97002997 -> 30000/1001)."""
    return fractions.Fraction(fps).limit_denominator(1001 * 1000)


class AviSource:
    """vidreel: any frame by number, exactly, in any container FFmpeg reads."""

    def __init__(self, path, order):
        _vr.AVIFileInit()
        self._reader = _vr.new_CAVIFileReader(path, _FORMAT[order], 0)
        # Why it failed, or for an open that succeeds, why part of it is missing.
        reason = _vr.last_error(), _vr.last_errno()
        self.warning = reason[0]
        if not _vr.CAVIFileReader_IsOpen(self._reader):
            error = _errors.failure(_vr, "not a video this reader can open", path, readable=True,
                                    reason=reason)
            self.close()
            raise error
        self.frames = _vr.CAVIFileReader_Frames(self._reader)
        self.fps = exact_rate(_vr.CAVIFileReader_FPS(self._reader))
        self.size = (_vr.CAVIFileReader_Width(self._reader), _vr.CAVIFileReader_Height(self._reader))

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
    """filmscan: steps frame by frame; a jump goes back to the start and steps on."""

    def __init__(self, path, order):
        if not _fs.DoQTInit():
            raise _errors.failure(_fs, "the movie toolbox cannot start")
        self._reader = _fs.new_QTMovieReader()
        # A failed setup releases the reader itself.
        if not _fs.SetupQTMovieReader(self._reader, path, _FORMAT[order], True):
            self._reader = None
            error = _errors.failure(_fs, "not a movie this reader can open", path, readable=True)
            _fs.QTCleanUp()
            raise error
        self.warning = _fs.last_error()
        self.frames = _fs.QTMovieReader_frames_get(self._reader) + 1
        duration = _fs.QTMovieReader_duration_get(self._reader)
        self.fps = fractions.Fraction(self.frames * 1000, duration) if duration > 0 else fractions.Fraction(0)
        self.size = (_fs.QTMovieReader_width_get(self._reader), _fs.QTMovieReader_height_get(self._reader))
        self._current = 0

    def frame(self, n):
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

    def at(self, ms):
        """The frame showing at ms; the frame number is not known afterwards."""
        self._current = None
        if not _fs.QTMR_goto(self._reader, ms):
            raise _errors.failure(_fs, "no frame at %d ms" % ms)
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
