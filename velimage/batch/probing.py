"""What probe reports of a video: container and codec read from the file's own
headers, geometry, frames and exact rate from the reader; and its two tables."""
import csv
import io
import json
import os

from velimage.batch import outputs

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
HEAD_BYTES, TAIL_BYTES = 1 << 20, 4 << 20


def container_of(head):
    for offset, magic, name in CONTAINER_MAGIC:
        if head[offset:offset + len(magic)] == magic:
            return name
    return "unknown"


def codec_of(head, tail):
    """The four-character code of the first video stream header (AVI strh) or of the first
    sample description (QuickTime stsd); 'unknown' for other containers."""
    i = head.find(b"strh")
    while i >= 0 and head[i + 8:i + 12] != b"vids":
        i = head.find(b"strh", i + 4)
    if i >= 0:
        code = head[i + 12:i + 16]
        return "DIB " if code == b"\0\0\0\0" else code.decode("latin-1")
    for data in (head, tail):
        i = data.find(b"stsd")
        if i >= 0 and i + 20 <= len(data):
            return data[i + 16:i + 20].decode("latin-1")
    return "unknown"


def read_ends(path):
    with open(path, "rb") as f:
        head = f.read(HEAD_BYTES)
        f.seek(0, 2)
        f.seek(max(len(head), f.tell() - TAIL_BYTES))
        return head, f.read()


def describe(video):
    head, tail = read_ends(video.path)
    return {
        "path": video.path,
        "container": container_of(head),
        "codec": codec_of(head, tail),
        "width": video.width,
        "height": video.height,
        "frames": video.frames,
        "fps": "%d/%d" % (video.fps.numerator, video.fps.denominator),
        "fps_value": round(float(video.fps), 6),
        "duration": round(float(video.duration), 6),
        "decodes": None,
    }


FIELDS = ["path", "container", "codec", "width", "height", "frames", "fps", "fps_value",
          "duration", "decodes"]


def write_tables(out_dir, lines):
    """DIR/probe.csv and DIR/probe.jsonl from the manifest lines that hold a row."""
    rows = [line["probe"] for line in lines if line.get("probe")]
    text = io.StringIO()
    table = csv.DictWriter(text, FIELDS, lineterminator="\n")
    table.writeheader()
    table.writerows(rows)
    for name, data in (("probe.csv", text.getvalue()),
                       ("probe.jsonl", "".join(json.dumps(r) + "\n" for r in rows))):
        with outputs.written(os.path.join(out_dir, name)) as tmp:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(data)
