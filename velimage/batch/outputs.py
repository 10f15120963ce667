"""Where outputs go, and writing them so that no half-written file ever has a final name.

Every output is written under a temporary name in its final folder (same file
system, so the rename is atomic), then renamed. A temporary name starts with a
dot, carries PARTIAL and keeps the extension, since the image saver picks the
format from it. Leftovers of a killed run are removed when the next run starts.
"""
import os
import uuid
from contextlib import contextmanager

PARTIAL = ".partial-"


def temp_path(final):
    folder, name = os.path.split(final)
    stem, ext = os.path.splitext(name)
    return os.path.join(folder, ".%s%s%s%s" % (stem, PARTIAL, uuid.uuid4().hex[:12], ext))


@contextmanager
def written(final):
    """Yield a temporary path to write; rename it to final on success, remove it otherwise."""
    os.makedirs(os.path.dirname(final), exist_ok=True)
    tmp = temp_path(final)
    try:
        yield tmp
        if not os.path.exists(tmp):
            raise OSError("nothing was written to %s" % os.path.basename(final))
        os.replace(tmp, final)
    finally:
        if os.path.lexists(tmp):
            os.remove(tmp)


def remove_leftovers(out_dir):
    """Remove temporary files a killed run left; returns how many."""
    removed = 0
    for root, _, files in os.walk(out_dir):
        for f in files:
            if f.startswith(".") and PARTIAL in f:
                os.remove(os.path.join(root, f))
                removed += 1
    return removed


# Output of each job for a video named `name` (its path under --out, without extension).
def frame_path(out_dir, name, n, digits, fmt):
    """Frame files sort in frame order: zero-padded numbers of one width per video."""
    return os.path.join(out_dir, name, "frame_%0*d.%s" % (digits, n, fmt))


def single_path(out_dir, name, ext):
    return os.path.join(out_dir, name + "." + ext)


def relative(out_dir, path):
    return os.path.relpath(path, out_dir).replace(os.sep, "/")
