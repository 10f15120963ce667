"""open_video: a video as a sequence of numpy frames, by number or by time.

    with velimage.open_video("clip.mp4") as video:
        print(len(video), video.fps, video.size, video.rotation)
        first, last = video[0], video[-1]
        for frame in video[::10]:                   # every tenth frame
            ...
        batch = video.get_frames([5, 50, 500])      # (3, height, width, 3), one call
        shown = video.at(2.5)                       # the frame showing at 2.5 s
        print(video.times[:5], video.pts[:5], video.time_base)

Frames are arrays of shape (height, width, 3), top row first, in the channel
order asked for ("rgb" or "bgr"), uint8, or uint16 with dtype=numpy.uint16
(16 bits a channel, 0-65535, as FFmpeg's rgb48le gives them). They come
upright as a player shows them (the file's display rotation applied) unless
rotate=False. By default each frame is a new array; with copy=False it is a
read-only view of the video's own frame buffer, which the next frame read
overwrites.

The video is read from a file by path, or from bytes-like data or a binary
file object with read and seek (io.BytesIO, an open file, a file in a zip).
"""
import fractions
import io
import math
import numbers
import os
import warnings

import numpy as np

from . import _errors, _pixels, _sources

_KINDS = {"avi": _sources.AviSource, "movie": _sources.MovieSource}

# (order, bytes a sample) -> the engine's pixel format
_FORMATS = {("rgb", 1): "rgb24", ("bgr", 1): "bgr24", ("rgb", 2): "rgb48", ("bgr", 2): "bgr48"}


def open_video(path, kind=None, order="rgb", copy=True, *, rotate=True, dtype=np.uint8,
               threads=None):
    """Open a video (AVI, MOV, MP4, MKV ... any container FFmpeg reads).

    path: a file name (str, bytes or os.PathLike); or the video itself as
    bytes-like data (bytearray, memoryview, mmap, or bytes holding a NUL byte,
    as every video file does and no file name can), or a binary file object
    with read and seek, read from its position 0 (io.BytesIO, open(f, "rb"),
    zipfile.ZipFile.open). kind picks the reader: "avi" (vidreel: any frame by
    number, exactly; the default for every container) or "movie" (filmscan,
    files by path only). rotate: frames as a player shows them, turned by the
    file's display rotation (True), or as stored (False). dtype: numpy.uint8,
    or numpy.uint16 for 16 bits a channel (10- and 12-bit video keeps its
    bits). threads: the decoder's threads for this video (None: the engine's
    choice).

    Raises FileNotFoundError, IsADirectoryError, PermissionError, or
    ValueError for data that holds no video these readers can decode; the
    exception of a file object's read as it was raised. A file cut short
    opens with the frames that are there and warns (VideoWarning) where they
    stop; video.warning keeps it.
    """
    name, stream = _source_of(path)
    order = _pixels.check_order(order)
    if kind is None:
        kind = "avi"
    if kind not in _KINDS:
        raise ValueError("kind must be 'avi', 'movie' or None, not %r" % (kind,))
    if not isinstance(copy, bool):
        raise TypeError("copy must be a bool, not %s" % type(copy).__name__)
    if not isinstance(rotate, bool):
        raise TypeError("rotate must be a bool, not %s" % type(rotate).__name__)
    sample = _check_dtype(dtype)
    threads = _check_threads(threads)
    if stream is not None and kind != "avi":
        raise ValueError("kind='movie' reads files by path only; data and file objects take kind='avi'")
    if stream is None:
        source = _KINDS[kind](path, order, threads)
    else:
        source = _sources.AviSource(name, order, threads, stream)
    video = Video._over(source, name if stream is not None else os.fspath(path), order, copy,
                        rotate=rotate, dtype=sample)
    if video.warning is not None:
        warnings.warn(video.warning, _errors.VideoWarning, stacklevel=2)
    return video


def _source_of(path):
    """(name, stream): stream None for a file name, else the data or file object to read."""
    if isinstance(path, bytes) and b"\0" not in path:
        return path, None
    if isinstance(path, (str, os.PathLike)):
        return path, None
    if isinstance(path, io.TextIOBase):
        raise TypeError("the file object is opened in text mode: open it in binary mode ('rb')")
    if isinstance(path, (bytes, bytearray, memoryview)) or _is_buffer(path):
        return "<%s of %d bytes>" % (type(path).__name__, memoryview(path).nbytes), path
    if callable(getattr(path, "read", None)) and callable(getattr(path, "seek", None)):
        probe = path.read(0)
        if isinstance(probe, str):
            raise TypeError("the file object is opened in text mode: open it in binary mode ('rb')")
        name = getattr(path, "name", None)
        return (name if isinstance(name, str) else "<%s>" % type(path).__name__), path
    raise TypeError("path must be a str, bytes or os.PathLike, bytes-like data or a binary file "
                    "object with read and seek, not %s" % type(path).__name__)


def _is_buffer(obj):
    try:
        memoryview(obj)
    except TypeError:
        return False
    return True


def _check_dtype(dtype):
    """The bytes a sample of dtype takes: 1 for uint8, 2 for uint16."""
    try:
        dt = np.dtype(dtype)
    except TypeError:
        raise TypeError("dtype must be numpy.uint8 or numpy.uint16, not %r" % (dtype,)) from None
    if dt not in (np.dtype(np.uint8), np.dtype(np.uint16)):
        raise ValueError("dtype must be numpy.uint8 or numpy.uint16, not %s" % dt)
    return dt


def _check_threads(threads):
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None or an int, not %s" % type(threads).__name__)
    if not 1 <= threads <= 64:
        raise ValueError("threads must be from 1 to 64 (None: the engine's choice), not %d" % threads)
    return int(threads)


# A float time up to this far below a frame's time counts as that frame's:
# times computed in floating point (video.times[n], n / fps) fall a rounding
# step short of the exact time as often as not. Far below any frame's length.
_FLOAT_SLACK = fractions.Fraction(1, 10 ** 9)


def _exact_seconds(seconds):
    """seconds as a Fraction; a float counts as the decimal it prints as (0.48 stays 0.48)."""
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError("seconds must be a number, not %s" % type(seconds).__name__)
    if isinstance(seconds, numbers.Integral):
        return fractions.Fraction(int(seconds))
    if isinstance(seconds, fractions.Fraction):
        return seconds
    value = float(seconds)
    if math.isnan(value):
        raise ValueError("seconds must be a number, not NaN")
    if math.isinf(value):
        return None if value > 0 else fractions.Fraction(-1)
    return fractions.Fraction(repr(value))


def _end_of(pts, durations):
    """Where the last frame ends, in pts units: its own duration, or where the
    file gives none, the step before it (one unit for a single frame)."""
    if not len(pts):
        return 0
    last = int(durations[-1])
    if last <= 0:
        last = int(pts[-1] - pts[-2]) if len(pts) > 1 else 1
    return int(pts[-1]) + max(last, 1)


class Video:
    """An open video: len(), fps, size, times, frames by number or time, one
    or many at a time.

    One thread at a time: open one Video per thread to read on several.
    Videos come from velimage.open_video(path); the class itself is not called.
    """

    def __init__(self, *args, **kwargs):
        """Not called: velimage.open_video(path) opens a Video."""
        raise TypeError("a Video is opened by velimage.open_video(path), not made by calling Video")

    @classmethod
    def _over(cls, source, path, order, copy, *, rotate, dtype):
        """The Video over an open reader (open_video's last step, its arguments checked)."""
        self = cls.__new__(cls)
        self._source = source
        self.warning = getattr(source, "warning", None)  # why part of the file cannot be read
        self.path = path
        self.order = order
        self.copy = copy
        self.dtype = np.dtype(dtype)
        self.rotate = rotate
        self._format = _FORMATS[order, self.dtype.itemsize]
        width, height = source.size
        self._stored = (height, width, 3)
        turns = (source.rotation // 90) % 4 if rotate else 0
        self._turns = turns  # quarter turns counter-clockwise from stored to shown
        self._shown = (width, height, 3) if turns % 2 else self._stored
        self._scratch = None  # the stored picture before it is turned
        self._buffer = None   # the frame copy=False shows
        times = source.times
        self._pts = times.pts
        self._time_base = times.time_base
        self._end = _end_of(times.pts, times.durations)
        return self

    # -- what the file holds
    def __len__(self):
        return self._live().frames

    @property
    def fps(self):
        """Frames per second as the file states it, a Fraction (float(video.fps)
        for a float): AVI's stream header, or the container's frame rate (30000/1001)."""
        return self._live().fps

    @property
    def average_fps(self):
        """Frames per second over the duration: len(video) / duration, a Fraction."""
        span = self._span()
        return fractions.Fraction(len(self)) / span if span else fractions.Fraction(0)

    @property
    def size(self):
        """(width, height) in pixels of the frames as they come out (turned with rotate)."""
        self._live()
        return self._shown[1], self._shown[0]

    @property
    def rotation(self):
        """The file's display rotation as its display matrix gives it (the
        angle ffprobe shows, as 0, 90, 180 or 270): degrees counter-clockwise
        a player turns the stored picture to show it; 0 without one."""
        return self._live().rotation

    @property
    def duration(self):
        """Length in seconds: from the first frame's time to the end of the last frame."""
        return float(self._span())

    @property
    def time_base(self):
        """The unit of pts, in seconds (a Fraction)."""
        self._live()
        return self._time_base

    @property
    def pts(self):
        """Each frame's presentation time in time_base units: a read-only int64 array."""
        self._live()
        return self._pts

    @property
    def times(self):
        """Each frame's presentation time in seconds (pts x time_base): a float64 array."""
        self._live()
        tb = self._time_base
        return self._pts * (tb.numerator / tb.denominator) if tb else np.zeros(len(self._pts))

    def _span(self):
        self._live()
        if not len(self._pts):
            return fractions.Fraction(0)
        return (self._end - int(self._pts[0])) * self._time_base

    # -- frames by number
    def __getitem__(self, index):
        """video[n] is frame n (negative counts from the end); video[a:b:c] a list."""
        if isinstance(index, slice):
            return [self[n] for n in range(*index.indices(len(self)))]
        return self._frame(self._number(index))

    def __iter__(self):
        for n in range(len(self)):
            yield self._frame(n)

    def _number(self, index):
        if isinstance(index, (bool, np.bool_)) or not hasattr(index, "__index__"):
            raise TypeError("frame index must be an int or a slice, not %s" % type(index).__name__)
        n = index.__index__()
        count = len(self)
        if n < 0:
            n += count
        if not 0 <= n < count:
            raise IndexError("frame %d out of range: the video has %d frames" % (index, count))
        return n

    def _frame(self, n):
        source = self._live()
        if not self.copy:
            if self._buffer is None:
                self._buffer = np.empty(self._shown, self.dtype)
            self._render([n], self._buffer[None])
            view = self._buffer.view()
            view.flags.writeable = False
            return view
        frame = np.empty(self._shown, self.dtype)
        self._render([n], frame[None], source)
        return frame

    def _render(self, numbers, out, source=None):
        """Frames numbers (in range) into out, (N,) + shown shape, C-contiguous."""
        source = source or self._live()
        if not self._turns:
            source.read_into(numbers, out, self._format)
            return
        if len(numbers) == 1:
            if self._scratch is None:
                self._scratch = np.empty((1,) + self._stored, self.dtype)
            stored = self._scratch
        else:
            stored = _sources.new_array((len(numbers),) + self._stored, self.dtype)
        source.read_into(numbers, stored, self._format)
        np.copyto(out, np.rot90(stored, self._turns, axes=(1, 2)))

    def get_frames(self, indices, out=None):
        """Frames by number as one (N, height, width, 3) array, in the order asked
        (repeats allowed; negative numbers count from the end).

        Decoded in the cheapest order (ascending, each frame once, decoding on
        instead of seeking where that reaches the next one) in one call that
        lets other Python threads run. out: an array to fill instead of a new
        one, of that shape and the video's dtype, C-contiguous and writable.
        A new array of 16 MB or more takes the memory of a batch released
        before where one of its size is kept (the last two released, 640 MB
        at most, which the kernel may take back when it needs memory).
        IndexError for a number out of range; the video stays usable.
        """
        numbers = self._numbers(indices)
        out = self._out(out, len(numbers))
        if numbers:
            self._render(numbers, out)
        return out

    def get_frames_at(self, seconds, out=None):
        """The frames showing at each of the times in seconds (see at()), as
        get_frames gives frames by number."""
        if isinstance(seconds, (str, bytes)) or not hasattr(seconds, "__iter__"):
            raise TypeError("seconds must be a sequence of numbers, not %s" % type(seconds).__name__)
        return self.get_frames([self.index_at(t) for t in seconds], out)

    def _numbers(self, indices):
        if isinstance(indices, np.ndarray):
            if indices.dtype.kind not in "iu":
                raise TypeError("frame numbers must be integers, not %s" % indices.dtype)
            indices = indices.ravel().tolist() if indices.ndim else [int(indices)]
        elif isinstance(indices, (str, bytes)) or not hasattr(indices, "__iter__"):
            raise TypeError("indices must be a sequence of ints, not %s" % type(indices).__name__)
        return [self._number(i) for i in indices]

    def _out(self, out, count):
        shape = (count,) + self._shown
        if out is None:
            return _sources.new_array(shape, self.dtype)
        if not isinstance(out, np.ndarray):
            raise TypeError("out must be a numpy array, not %s" % type(out).__name__)
        if out.shape != shape:
            raise ValueError("out has shape %s; these frames need %s" % (out.shape, shape))
        if out.dtype != self.dtype:
            raise ValueError("out holds %s; the video gives %s" % (out.dtype, self.dtype))
        if not out.flags.c_contiguous:
            raise ValueError("out must be C-contiguous")
        if not out.flags.writeable:
            raise ValueError("out must be writable")
        return out

    # -- frames by time
    def index_at(self, seconds):
        """The number of the frame showing at a time in seconds on the video's
        clock (video.times): the last frame whose time is at or before it; the
        first frame from 0 up to its own time. A float counts as the decimal
        it prints as, and within a nanosecond below a frame's time as that
        frame's (so index_at(video.times[n]) is n). IndexError for a negative
        time or one at or past the end, ValueError for NaN."""
        exact = _exact_seconds(seconds)
        self._live()
        tb = self._time_base
        end = self._end * tb
        if exact is None or exact < 0 or not len(self._pts) or not tb or exact >= end:
            raise IndexError("%s s is outside the video (%s s to %.6g s)"
                             % (seconds, "0" if not len(self._pts) else "%.6g" % float(self._pts[0] * tb),
                                float(end)))
        # pts <= exact / tb, in whole units: floor of the exact quotient.
        slack = _FLOAT_SLACK if isinstance(seconds, float) else 0
        limit = math.floor((exact + slack) / tb)
        n = int(np.searchsorted(self._pts, limit, side="right")) - 1
        return max(n, 0)

    def at(self, seconds):
        """The frame showing at a time in seconds (see index_at)."""
        return self._frame(self.index_at(seconds))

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
            raise ValueError("the video %s is closed" % (self.path,))
        return self._source

    def __repr__(self):
        if self._source is None:
            return "<velimage.Video %r closed>" % (self.path,)
        width, height = self.size
        return "<velimage.Video %r %d frames %dx%d at %s fps>" % (self.path, len(self), width, height, self.fps)
