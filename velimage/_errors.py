"""Failures of the native modules as Python exceptions.

The modules answer None, 0 or -1 and keep the reason of their last call
(`last_error()`, `last_errno()`). An OS error number becomes the matching
OSError subclass (FileNotFoundError, IsADirectoryError, PermissionError, OSError
with errno ENOSPC for a full disk ...); a reason without one becomes ValueError.
"""
import errno as _errno
import os


class VideoWarning(UserWarning):
    """A video opened, but not all of it can be read: a file cut short (a copy
    or download stopped midway) opens with the frames that are there, and the
    warning says where they stop."""


def _module_reason(module):
    """(text, errno) of the module's last call; (None, 0) when it keeps none."""
    last_error = getattr(module, "last_error", None)
    if last_error is None:
        return None, 0
    return last_error(), module.last_errno()


def _probe_readable(path):
    """The errno that opening path for reading would give, 0 when it would open."""
    try:
        if os.path.isdir(path):
            return _errno.EISDIR
        with open(path, "rb"):
            return 0
    except OSError as e:
        return e.errno or 0


def failure(module, what, path=None, readable=False, reason=None):
    """The exception for a failed call of module on path; `what` says what failed.

    With readable=True the path is probed too, so a missing or unreadable file
    is named as such even where the module kept no number. reason: the
    module's (last_error(), last_errno()) taken earlier, for a failure found
    by a later call (which cleared them).
    """
    text, num = _module_reason(module) if reason is None else reason
    if text is not None and num:
        text = text.removesuffix(" (errno %d)" % num)  # OSError shows the number itself
    if not num and readable and path is not None:
        num = _probe_readable(path)
    if num:
        return OSError(num, text or os.strerror(num), os.fspath(path) if path is not None else None)
    where = "%s: " % os.fsdecode(path) if path is not None else ""
    return ValueError("%s%s%s" % (where, what, ": " + text if text else ""))


def check_path(path, name="path"):
    """path as given, after refusing what cannot name a file with TypeError."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a str, bytes or os.PathLike, not %s" % (name, type(path).__name__))
    return path
