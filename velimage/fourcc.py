"""The four-character code of a file's video stream, read from the container's
own headers: the AVI stream header of its video stream, or the sample
description of a QuickTime or MP4 movie's video track."""
import os
import struct

# An AVI's stream headers lie in its first list, well inside the first megabyte.
AVI_HEAD_BYTES = 1 << 20


def video_fourcc(path):
    """The video stream's code ("DIB " for an AVI whose header leaves it zero:
    frames stored uncompressed); None for other files or a file that cannot be read."""
    try:
        with open(path, "rb") as f:
            head = f.read(AVI_HEAD_BYTES)
            if head[:4] == b"RIFF":
                return avi_video_fourcc(head)
            return movie_video_fourcc(f, os.path.getsize(path))
    except OSError:
        return None


def avi_video_fourcc(head):
    """The handler of the first stream header whose type is video ("vids")."""
    i = head.find(b"strh")
    while i >= 0 and head[i + 8:i + 12] != b"vids":
        i = head.find(b"strh", i + 4)
    if i < 0:
        return None
    code = head[i + 12:i + 16]
    return "DIB " if code == b"\0\0\0\0" else code.decode("latin-1")


def boxes(f, start, end):
    """(kind, body start, end) of each QuickTime/MP4 box from start to end."""
    pos = start
    while pos + 8 <= end:
        f.seek(pos)
        head = f.read(16)
        if len(head) < 8:
            return
        size, kind = struct.unpack(">I4s", head[:8])
        body = pos + 8
        if size == 1 and len(head) == 16:
            size, body = struct.unpack(">Q", head[8:])[0], pos + 16
        elif size == 0:
            size = end - pos
        if size < body - pos:
            return
        yield kind, body, min(pos + size, end)
        pos += size


def child_box(f, span, kind):
    for k, body, end in boxes(f, *span):
        if k == kind:
            return body, end
    return None


def movie_video_fourcc(f, size):
    """The sample format of the first track whose handler is video ("vide", or
    "pict" in an image sequence); a movie may list its sound track first."""
    moov = child_box(f, (0, size), b"moov")
    for kind, body, end in boxes(f, *moov) if moov else ():
        mdia = child_box(f, (body, end), b"mdia") if kind == b"trak" else None
        hdlr = mdia and child_box(f, mdia, b"hdlr")
        if not hdlr:
            continue
        f.seek(hdlr[0] + 8)  # version and flags, pre-defined, then the handler type
        if f.read(4) not in (b"vide", b"pict"):
            continue
        span = mdia
        for inner in (b"minf", b"stbl", b"stsd"):
            span = span and child_box(f, span, inner)
        if span:
            f.seek(span[0] + 12)  # version and flags, entry count, first entry's size
            code = f.read(4)
            if len(code) == 4:
                return code.decode("latin-1")
    return None
