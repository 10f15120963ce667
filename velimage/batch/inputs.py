"""Finding the videos: files, folders searched recursively, and lists of paths.

A named file whose extension is .txt, .list or .lst is a list: one path a line,
blank lines and lines starting with # left out, relative paths taken from the
list's own folder. Its lines are only ever read as paths, each naming a video
or another list: a line that names a folder fails its own line of the manifest
(a folder is searched only when named as an input itself). Any other named path
is a video, even when it does not exist or is not a video: it then fails its own
line of the manifest instead of vanishing from the batch.
"""
import os
from dataclasses import dataclass
from typing import Optional

VIDEO_EXTENSIONS = {
    ".avi", ".mov", ".mp4", ".m4v", ".mkv", ".webm", ".mpg", ".mpeg", ".ts", ".mts",
    ".m2ts", ".wmv", ".asf", ".flv", ".3gp", ".ogv", ".dv", ".mxf", ".qt",
}
LIST_EXTENSIONS = {".txt", ".list", ".lst"}


class InputError(Exception):
    """An input the batch cannot start with (an unreadable list); a usage error."""


# The reason a list's line that names a folder fails.
LISTED_FOLDER = ("is a folder: a list names video files (name the folder itself as an input "
                 "to search it)")


@dataclass(frozen=True)
class Video:
    path: str        # absolute
    name: str        # output name under --out, without extension; never leaves --out
    problem: Optional[str] = None  # why it fails before any task is run, else None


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
    """(path, name relative to where it was found, problem) for each input."""
    for item in inputs:
        if os.path.isdir(item):
            if seen_lists:  # a list's line
                yield item, os.path.basename(os.path.normpath(item)), LISTED_FOLDER
            else:
                for path, relative in _walk(item, skip):
                    yield path, relative, None
        elif os.path.splitext(item)[1].lower() in LIST_EXTENSIONS:
            real = os.path.realpath(item)
            if real in seen_lists:
                raise InputError("the list %s names itself" % item)
            yield from _expand(_read_list(item), skip, seen_lists + (real,))
        else:
            yield item, os.path.basename(item), None


def _safe_name(relative):
    """The relative path without its extension, with no part that could climb out."""
    parts = [p for p in relative.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
    stem = os.path.splitext("/".join(parts))[0] or "video"
    return "/".join(p.lstrip(".") or "_" for p in stem.split("/"))


def find_videos(inputs, out_dir):
    """The videos the inputs name, each once, in a stable order, with distinct output
    names. Files under out_dir are left out so outputs never become inputs."""
    skip = os.path.abspath(out_dir)
    found, seen, problems = [], set(), {}
    for path, relative, problem in _expand(inputs, skip):
        path = os.path.abspath(path)
        if path in seen or path.startswith(skip + os.sep) or path == skip:
            continue
        seen.add(path)
        problems[path] = problem
        found.append((path, _safe_name(relative)))
    return [Video(path, name, problems[path]) for path, name in _distinct(found)]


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
