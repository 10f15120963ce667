"""Finding the videos: files, folders searched recursively, and lists of paths.

A named file whose extension is .txt, .list or .lst is a list: one path a line,
blank lines and lines starting with # left out, relative paths taken from the
list's own folder. Its lines are only ever read as paths. Any other named path
is a video, even when it does not exist or is not a video: it then fails its own
line of the manifest instead of vanishing from the batch.
"""
import os
from dataclasses import dataclass

VIDEO_EXTENSIONS = {
    ".avi", ".mov", ".mp4", ".m4v", ".mkv", ".webm", ".mpg", ".mpeg", ".ts", ".mts",
    ".m2ts", ".wmv", ".asf", ".flv", ".3gp", ".ogv", ".dv", ".mxf", ".qt",
}
LIST_EXTENSIONS = {".txt", ".list", ".lst"}


class InputError(Exception):
    """An input the batch cannot start with (an unreadable list); a usage error."""


@dataclass(frozen=True)
class Video:
    path: str        # absolute
    name: str        # output name under --out, without extension; never leaves --out


def is_video_name(path):
    return os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS


def _walk(folder, skip):
    """Video files under folder, sorted, with their paths relative to it."""
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and os.path.abspath(os.path.join(root, d)) != skip)
        for f in sorted(files):
            if is_video_name(f) and not f.startswith("."):
                yield os.path.join(root, f), os.path.relpath(os.path.join(root, f), folder)


def _read_list(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise InputError("cannot read the list %s: %s" % (path, getattr(e, "strerror", e) or e))
    base = os.path.dirname(os.path.abspath(path))
    return [os.path.join(base, line.strip()) for line in lines
            if line.strip() and not line.lstrip().startswith("#")]


def _expand(inputs, skip, seen_lists=()):
    for item in inputs:
        if os.path.isdir(item):
            yield from _walk(item, skip)
        elif os.path.splitext(item)[1].lower() in LIST_EXTENSIONS:
            real = os.path.realpath(item)
            if real in seen_lists:
                raise InputError("the list %s names itself" % item)
            yield from _expand(_read_list(item), skip, seen_lists + (real,))
        else:
            yield item, os.path.basename(item)


def _safe_name(relative):
    """The relative path without its extension, with no part that could climb out."""
    parts = [p for p in relative.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
    stem = os.path.splitext("/".join(parts))[0] or "video"
    return "/".join(p.lstrip(".") or "_" for p in stem.split("/"))


def find_videos(inputs, out_dir):
    """The videos the inputs name, each once, in a stable order, with distinct output
    names. Files under out_dir are left out so outputs never become inputs."""
    skip = os.path.abspath(out_dir)
    found, seen = [], set()
    for path, relative in _expand(inputs, skip):
        path = os.path.abspath(path)
        if path in seen or path.startswith(skip + os.sep):
            continue
        seen.add(path)
        found.append((path, _safe_name(relative)))
    return [Video(path, name) for path, name in _distinct(found)]


def _distinct(found):
    """Names made distinct: clashing names keep their extension, then count up."""
    counts = {}
    for _, name in found:
        counts[name] = counts.get(name, 0) + 1
    taken, result = set(), []
    for path, name in found:
        if counts[name] > 1:
            name += "_" + os.path.splitext(path)[1].lstrip(".").lower()
        unique, k = name, 2
        while unique in taken:
            unique, k = "%s-%d" % (name, k), k + 1
        taken.add(unique)
        result.append((path, unique))
    return result
