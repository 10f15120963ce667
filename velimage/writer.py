"""VideoWriter: numpy frames into a new AVI file.

    with velimage.VideoWriter("out.avi", 25, fourcc="MJPG") as out:
        for frame in frames:            # (h, w, 3) uint8, RGB unless order="bgr"
            out.write(frame)

fps is a number: a fractions.Fraction (a reader's video.fps) is stored as that
exact rate, a float or int as the ratio it stands for (29.97 as 30000/1001).
The size comes from the first frame (or size=(w, h)); every frame must have it.
fourcc names the compressor ("MJPG", "XVID", "H264", "FFV1", "DIB " ...);
None (or leaving it out) takes "MJPG", which every build of the writer has.
fourcc="dialog" asks on the terminal which compressor to use: only that choice
ever waits on a terminal, so no default of a library call does. quality is 0 (smallest file) to 100 (best picture),
as OpenCV's VIDEOWRITER_PROP_QUALITY; None leaves the writer's 90. Lossless
compressors ignore it. A compressor that cannot be had raises at once instead
of leaving an empty file.
"""
import os
import fractions

import numpy as np

import pixelcore as _pc
import vidreel as _vr

from . import _errors, _pixels


DEFAULT_FOURCC = "MJPG"


def fourcc_code(fourcc):
    """The compressor code vidreel takes: first character in the low byte; "dialog" as
    vidreel's -1, which asks on the terminal; None as the default compressor."""
    if fourcc is None:
        fourcc = DEFAULT_FOURCC
    if fourcc == "dialog":
        return -1
    if isinstance(fourcc, int) and not isinstance(fourcc, bool):
        return fourcc
    if isinstance(fourcc, str) and len(fourcc) == 4 and fourcc.isascii():
        return int.from_bytes(fourcc.encode("ascii"), "little")
    raise TypeError('fourcc must be a 4-character str, an int, "dialog" or None, not %r' % (fourcc,))


def _vidreel_quality(quality):
    """0..100 (None: 90) as vidreel's 0..10000."""
    if quality is None:
        return 9000
    if isinstance(quality, bool) or not isinstance(quality, (int, float)):
        raise TypeError("quality must be a number 0..100 or None, not %s" % type(quality).__name__)
    if not 0 <= quality <= 100:
        raise ValueError("quality must be 0..100, got %r" % (quality,))
    return round(quality * 100)


class VideoWriter:
    """A new AVI file; write(frame) appends one frame; close() finishes the file."""

    def __init__(self, path, fps, fourcc=DEFAULT_FOURCC, quality=None, size=None, order="rgb"):
        _errors.check_path(path)
        if isinstance(fps, bool) or not isinstance(fps, (int, float, fractions.Fraction)):
            raise TypeError("fps must be a number, not %s" % type(fps).__name__)
        if not fps > 0:
            raise ValueError("fps must be positive, got %r" % (fps,))
        self._quality = _vidreel_quality(quality)
        self.path = os.fspath(path)
        self.fps = fractions.Fraction(fps) if not isinstance(fps, float) else fps
        self.order = _pixels.check_order(order)
        self._codec = fourcc_code(fourcc)
        self._writer = None
        self._image = None
        self._frames = 0
        self._closed = False
        self.size = None
        self._existed = os.path.lexists(self.path)
        if size is not None:
            if (not isinstance(size, tuple) or len(size) != 2
                    or not all(isinstance(v, int) and v > 0 for v in size)):
                raise TypeError("size must be (width, height) of positive ints, not %r" % (size,))
            self._open(*size)

    def write(self, frame):
        """Append a (h, w), (h, w, 3) or (h, w, 4) uint8 frame; alpha is dropped."""
        frame = _pixels.as_image_array(frame, "frame")
        height, width = frame.shape[:2]
        if self._closed:
            raise ValueError("the writer for %s is closed" % self.path)
        if self._writer is None:
            self._open(width, height)
        if (width, height) != self.size:
            raise ValueError("frame is %dx%d, the video %dx%d" % ((width, height) + self.size))
        if frame.ndim == 2:
            frame = frame[:, :, np.newaxis]
        frame = frame[:, :, :3]
        if self.order == "rgb":
            frame = frame[:, :, ::-1]
        _pixels.fill(self._image, np.broadcast_to(frame, (height, width, 3)))
        if not _vr.CAVIFileWriter_AppendFrame(self._writer, self._image):
            raise _errors.failure(_vr, "frame %d cannot be written" % self._frames, self.path)
        self._frames += 1

    def _open(self, width, height):
        _vr.AVIFileInit()
        # A Fraction is stored as the exact rate; a float as the ratio it stands for.
        writer = _vr.new_CAVIFileWriter(self.path, width, height, self.fps, self._codec,
                                        self._quality)
        reason = getattr(_vr, "last_error", lambda: None)()
        if writer is None or reason is not None:
            error = _errors.failure(_vr, "the compressor cannot be had", self.path)
            _vr.delete_CAVIFileWriter(writer)
            _vr.AVIFileExit()
            self._remove_partial()
            raise error
        self._writer = writer
        self.size = (width, height)
        self._image = _pc.CreateVelImage(width, height, _pc.VELIMAGE_BGR24, 8, 0, 4)

    def _remove_partial(self):
        # Only a file this writer made, and only while it holds nothing.
        if not self._existed and os.path.isfile(self.path) and os.path.getsize(self.path) == 0:
            os.remove(self.path)

    def close(self):
        """Finish the file (header, index, frame count); safe to call twice."""
        if self._writer is not None:
            _vr.delete_CAVIFileWriter(self._writer)
            self._writer = None
            _vr.AVIFileExit()
            if self._frames == 0:
                self._remove_partial()
        if self._image is not None:
            _pc.DisposeVelImage(self._image)
            self._image = None
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_writer", None) is not None:
            try:
                self.close()
            except Exception:  # at interpreter exit the modules may be gone already
                pass
