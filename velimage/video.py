"""open_video: a video file as a sequence of numpy frames.

    with velimage.open_video("clip.avi") as video:
        print(len(video), video.fps, video.size)
        first, last = video[0], video[-1]
        for frame in video[::10]:        # every tenth frame
            ...

Frames are arrays of shape (height, width, 3), top row first, in the channel
order asked for ("rgb" or "bgr"). By default each frame is a copy that stays
valid; with copy=False it is a read-only view of the reader's own frame image,
which changes when the next frame is read and dies with the video.
"""
import os
import fractions
import warnings

from . import _errors, _pixels, _sources

_KINDS = {"avi": _sources.AviSource, "movie": _sources.MovieSource}


def open_video(path, kind=None, order="rgb", copy=True):
    """Open a video file (AVI, MOV, MP4, MKV ... any container FFmpeg reads).

    kind picks the reader: "avi" (vidreel: any frame by number, exactly; the
    default for every container) or "movie" (filmscan: steps frame by frame, so
    jumps cost a walk from the start). Raises FileNotFoundError,
    IsADirectoryError, PermissionError, or ValueError for a file that holds no
    video these readers can decode. A file cut short opens with the frames that
    are there and warns (VideoWarning) where they stop; video.warning keeps it.
    """
    _errors.check_path(path)
    order = _pixels.check_order(order)
    if kind is None:
        kind = "avi"
    if kind not in _KINDS:
        raise ValueError("kind must be 'avi', 'movie' or None, not %r" % (kind,))
    if not isinstance(copy, bool):
        raise TypeError("copy must be a bool, not %s" % type(copy).__name__)
    video = Video(_KINDS[kind](path, order), os.fspath(path), order, copy)
    if video.warning is not None:
        warnings.warn(video.warning, _errors.VideoWarning, stacklevel=2)
    return video


class Video:
    """An open video: len(), fps, size, duration, frames by number or time.

    One thread at a time: the reader behind it holds one current frame. Open
    one Video per thread to read on several.
    """

    def __init__(self, source, path, order, copy):
        self._source = source
        self.warning = getattr(source, "warning", None)  # why part of the file cannot be read
        self.path = path
        self.order = order
        self.copy = copy

    # -- what the file holds
    def __len__(self):
        return self._live().frames

    @property
    def fps(self):
        """Frames per second as a fraction (float(video.fps) for a float): exact
        from the AVI reader (30000/1001); from the movie reader, the frame count
        over the duration in whole milliseconds."""
        return self._live().fps

    @property
    def size(self):
        """(width, height) in pixels."""
        return self._live().size

    @property
    def duration(self):
        """Length in seconds: frames / fps."""
        source = self._live()
        return float(fractions.Fraction(source.frames) / source.fps) if source.fps else 0.0

    # -- frames
    def __getitem__(self, index):
        """video[n] is frame n (negative counts from the end); video[a:b:c] a list."""
        if isinstance(index, slice):
            return [self[n] for n in range(*index.indices(len(self)))]
        if isinstance(index, bool) or not hasattr(index, "__index__"):
            raise TypeError("frame index must be an int or a slice, not %s" % type(index).__name__)
        n = index.__index__()
        count = len(self)
        if n < 0:
            n += count
        if not 0 <= n < count:
            raise IndexError("frame %d out of range: the video has %d frames" % (index, count))
        return self._array(self._source.frame(n))

    def __iter__(self):
        for n in range(len(self)):
            yield self[n]

    def at(self, seconds):
        """The frame showing at a time in seconds from the start."""
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float, fractions.Fraction)):
            raise TypeError("seconds must be a number, not %s" % type(seconds).__name__)
        source = self._live()
        # A float counts as the decimal it prints as: 0.48 s at 25 fps is frame 12.
        exact = fractions.Fraction(repr(seconds) if isinstance(seconds, float) else seconds)
        n = int(exact * source.fps) if seconds >= 0 else -1
        if not 0 <= n < source.frames:
            raise IndexError("%s s is outside the video (%.3f s long)" % (seconds, self.duration))
        return self[n]

    def _array(self, image):
        return _pixels.copy(image) if self.copy else _readonly(_pixels.view(image))

    # -- life
    def close(self):
        """Release the reader; safe to call more than once."""
        if self._source is not None:
            self._source.close()
            self._source = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_source", None) is not None:
            try:
                self.close()
            except Exception:  # at interpreter exit the modules may be gone already
                pass

    def _live(self):
        if self._source is None:
            raise ValueError("the video %s is closed" % self.path)
        return self._source

    def __repr__(self):
        if self._source is None:
            return "<velimage.Video %r closed>" % self.path
        width, height = self.size
        return "<velimage.Video %r %d frames %dx%d at %s fps>" % (self.path, len(self), width, height, self.fps)


def _readonly(array):
    array.flags.writeable = False
    return array
