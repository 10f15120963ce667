"""The one place the batch meets the native modules: open a video, read frames as
numpy arrays, save pictures, write AVI files, and say in words why one failed.

Everything the jobs need from a video goes through here, so that pointing the
batch at another reading layer changes this file only.
"""
import errno
import os
import shutil
from fractions import Fraction

import numpy as np

import pixelcore as pc
import pixelfile
import vidreel

_started = False


class VideoError(Exception):
    """Why a video could not be read or an output not written, in words."""


def _start():
    global _started  # the AVI service starts once per process and stays up
    if not _started:
        vidreel.AVIFileInit()
        _started = True


def _module_reason(module):
    last_error = getattr(module, "last_error", None)
    return last_error() if last_error else None


def why_unreadable(path):
    """Why path cannot be opened as a video: checked in the order a user would."""
    if not os.path.lexists(path):
        return "file not found"
    if os.path.isdir(path):
        return "is a directory"
    if not os.access(path, os.R_OK):
        return "permission denied"
    if os.path.getsize(path) == 0:
        return "empty file"
    return (_module_reason(vidreel)
            or "not a video, or damaged or truncated beyond reading")


class Video:
    """An open video: frames, exact fps, size; frames come as BGR arrays, top row first."""

    def __init__(self, path):
        _start()
        self.path = path
        self.reader = vidreel.new_CAVIFileReader(path, pc.VELIMAGE_BGR24, pc.VELIMAGE_ORIGIN_TL)
        if not vidreel.CAVIFileReader_IsOpen(self.reader):
            reason = why_unreadable(path)
            self.close()
            raise VideoError(reason)
        self.frames = vidreel.CAVIFileReader_Frames(self.reader)
        # The reader gives the rate as a double of rate/scale; scales stay below 2**16.
        self.fps = Fraction(vidreel.CAVIFileReader_FPS(self.reader)).limit_denominator(65535)
        self.width = vidreel.CAVIFileReader_Width(self.reader)
        self.height = vidreel.CAVIFileReader_Height(self.reader)
        if self.frames <= 0:
            self.close()
            raise VideoError("no frames")

    @property
    def duration(self):
        """Seconds, exactly frames / fps."""
        return self.frames / self.fps

    def frame_at(self, seconds):
        """The number of the frame showing at a time in seconds, clamped to the video."""
        return max(0, min(self.frames - 1, int(Fraction(seconds) * self.fps)))

    def image(self, n):
        """The reader's own image of frame n (valid until the next read)."""
        image = vidreel.CAVIFileReader_GetFrameN(self.reader, n)
        if image is None or vidreel.CAVIFileReader_Current(self.reader) != n:
            raise VideoError(_module_reason(vidreel) or "truncated at frame %d" % n)
        return image

    def read(self, n):
        """Frame n as a (height, width, 3) BGR array of its own."""
        return image_to_array(self.image(n))

    def close(self):
        if self.reader is not None:
            vidreel.delete_CAVIFileReader(self.reader)
            self.reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def image_to_array(image):
    h, w = pc.VelImage_height_get(image), pc.VelImage_width_get(image)
    stride = pc.VelImage_widthStep_get(image)
    rows = np.frombuffer(pc.VelImage2pystring(image), np.uint8).reshape(h, stride)
    return rows[:, :3 * w].reshape(h, w, 3).copy()


def _write_failure(path):
    """Why a write to path failed: the module's word, a full disk, or just that it did."""
    reason = _module_reason(pixelfile)
    if reason:
        return reason
    try:
        if shutil.disk_usage(os.path.dirname(path) or ".").free < (1 << 20):
            return os.strerror(errno.ENOSPC).lower()
    except OSError:
        pass
    return "could not write %s" % os.path.basename(path)


def save_image(path, image, quality=None):
    """Save a frame image (a reader's or our own) by its extension. The modules' saver
    takes no quality yet; JPEG comes out at FreeImage's default."""
    if pixelfile.SaveVelImage(path, image) != 1:
        raise VideoError(_write_failure(path))


def save_array(path, array, quality=None):
    """Save a (height, width, 3) BGR array by its extension."""
    h, w = array.shape[:2]
    image = pc.CreateVelImage(w, h)
    try:
        stride = pc.VelImage_widthStep_get(image)
        rows = np.zeros((h, stride), np.uint8)
        rows[:, :3 * w] = array.reshape(h, 3 * w)
        pc.pystring2VelImage(image, rows)
        save_image(path, image, quality)
    finally:
        pc.DisposeVelImage(image)


def fourcc_code(code):
    """A four-character code as the int the writer takes: first character in the low byte."""
    return int.from_bytes(code.ljust(4).encode("ascii"), "little")


class AviWriter:
    """Frames of one size into a new AVI through a named compressor."""

    def __init__(self, path, width, height, fps, fourcc, quality=None):
        _start()
        self.path, self.fourcc = path, fourcc
        self.writer = vidreel.new_CAVIFileWriter(path, width, height, float(fps), fourcc_code(fourcc))
        self.count = 0

    def append(self, image):
        if vidreel.CAVIFileWriter_AppendFrame(self.writer, image) != 1:
            reason = _module_reason(vidreel)
            if self.count == 0 and not reason:
                reason = "compressor %s not available or refused the picture" % self.fourcc
            raise VideoError(reason or _write_failure(self.path))
        self.count += 1

    def close(self):
        if self.writer is not None:
            vidreel.delete_CAVIFileWriter(self.writer)
            self.writer = None
