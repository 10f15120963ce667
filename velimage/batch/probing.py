"""What probe reports of a video: container and codec read from the file's own
headers, geometry, frames and exact rate from the reader; and its two tables."""
import csv
import io
import json
import os

from velimage.batch import outputs
from velimage.fourcc import video_fourcc

# (offset, magic bytes, container) at the start of the file.
CONTAINER_MAGIC = [
    (8, b"AVI ", "avi"),
    (4, b"ftypqt", "mov"),
    (4, b"ftyp", "mp4"),
    (4, b"moov", "mov"),
    (4, b"mdat", "mov"),
    (4, b"wide", "mov"),
    (0, b"\x1a\x45\xdf\xa3", "matroska"),
    (0, b"\x00\x00\x01\xba", "mpeg"),
    (0, b"OggS", "ogg"),
    (0, b"FLV", "flv"),
    (0, b"\x30\x26\xb2\x75", "asf"),
]
HEAD_BYTES = 16  # the longest magic ends at byte 10


def container_of(path):
    """The container's name from the magic bytes at its start; "unknown" for others.
    Raises OSError when the file cannot be read."""
    with open(path, "rb") as f:
        head = f.read(HEAD_BYTES)
    for offset, magic, name in CONTAINER_MAGIC:
        if head[offset:offset + len(magic)] == magic:
            return name
    return "unknown"


def describe(video):
    return {
        "path": video.path,
        "container": container_of(video.path),
        "codec": video_fourcc(video.path) or "unknown",
        "width": video.width,
        "height": video.height,
        "frames": video.frames,
        "fps": "%d/%d" % (video.fps.numerator, video.fps.denominator),
        "fps_value": round(float(video.fps), 6),
        "duration": round(float(video.duration), 6),
        "decodes": None,
    }


def facts(video):
    """What every job's line says of its video (the report shows it): codec, size,
    frames, exact rate and length; the codec "unknown" when the header cannot tell."""
    try:
        codec = video_fourcc(video.path) or "unknown"
    except Exception:  # the file's header: only a name for the report
        codec = "unknown"
    return {"codec": codec, "width": video.width, "height": video.height,
            "frames": video.frames, "fps": "%d/%d" % (video.fps.numerator, video.fps.denominator),
            "duration": round(float(video.duration), 6)}


FIELDS = ["path", "container", "codec", "width", "height", "frames", "fps", "fps_value",
          "duration", "decodes", "warning"]


def write_tables(out_dir, lines):
    """DIR/probe.csv and DIR/probe.jsonl from the manifest lines that hold a row, each
    with its line's warning (why only part of the file can be read; empty otherwise)."""
    rows = [dict(line["probe"], warning=line.get("warning")) for line in lines if line.get("probe")]
    text = io.StringIO()
    table = csv.DictWriter(text, FIELDS, lineterminator="\n")
    table.writeheader()
    table.writerows(rows)
    for name, data in (("probe.csv", text.getvalue()),
                       ("probe.jsonl", "".join(json.dumps(r) + "\n" for r in rows))):
        with outputs.written(os.path.join(out_dir, name)) as tmp:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(data)
