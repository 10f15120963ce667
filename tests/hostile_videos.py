"""Damaged and lying video files, made from small clips of Debian's ffmpeg
command: cut short, bytes flipped in the header and the index, and chunk,
box and element sizes or entry counts that claim far more than is there.
Each maker takes the clip's bytes and returns the damaged file's bytes."""
import random
import struct

HUGE = 0x7FFFFFF0


def truncated(share):
    return lambda data: data[:int(len(data) * share)]


def flipped(region, seed, count=8):
    """count random bytes of the region region(data) -> (start, end) replaced."""
    def make(data):
        start, end = region(data)
        rng = random.Random(seed)
        out = bytearray(data)
        for _ in range(count):
            out[rng.randrange(start, end)] = rng.randrange(256)
        return bytes(out)
    return make


def u32_at(find, offset, value, order="<"):
    """The 32-bit field `offset` bytes after find(data) set to value."""
    def make(data):
        out = bytearray(data)
        struct.pack_into(order + "I", out, find(data) + offset, value)
        return bytes(out)
    return make


def tag(name, nth=0):
    """Where the nth occurrence of name starts."""
    def find(data):
        at = -1
        for _ in range(nth + 1):
            at = data.find(name, at + 1)
        assert at >= 0, name
        return at
    return find


# ---- AVI: RIFF chunks, little-endian sizes ----

def avi_header(data):
    return 12, data.find(b"movi")


def avi_index(data):
    return data.rfind(b"idx1") + 8, len(data)


# ---- MP4/MOV: boxes, big-endian sizes, the movie box first (faststart) ----

def mov_header(data):
    return data.find(b"moov") - 4, data.find(b"stbl")


def mov_tables(data):
    return data.find(b"stbl") + 4, data.find(b"mdat")


def box_count(name, offset=8):
    """The entry count of a full box: after its version and flags (and for
    stsz its common sample size)."""
    return u32_at(tag(name), offset, HUGE, ">")


def box_size(name):
    return u32_at(tag(name), -4, HUGE, ">")


# ---- Matroska: EBML elements, sizes as variable-length integers ----

SEGMENT, TRACKS, CLUSTER, CUES = b"\x18\x53\x80\x67", b"\x16\x54\xae\x6b", b"\x1f\x43\xb6\x75", b"\x1c\x53\xbb\x6b"


def element_size(element_id, nth=0):
    """The element's size field, at its own length, set to the largest size
    that length holds (the one above means "unknown")."""
    def make(data):
        at = tag(element_id, nth)(data) + len(element_id)
        length = 9 - data[at].bit_length()
        out = bytearray(data)
        out[at:at + length] = ((1 << (7 * length)) | ((1 << (7 * length)) - 2)).to_bytes(length, "big")
        return bytes(out)
    return make


def mkv_header(data):
    return len(b"\x1a\x45\xdf\xa3"), data.find(CLUSTER)


def mkv_cues(data):
    at = data.find(CUES)
    return (at, len(data)) if at > 0 else (len(data) - 200, len(data))


def cuts(*shares):
    return {"cut-%02d%%" % round(share * 100): truncated(share) for share in shares}


CUTS = (0.02, 0.1, 0.3, 0.5, 0.8, 0.99)

MUTATIONS = {
    "avi": {
        **cuts(*CUTS),
        **{"header-flips-%d" % s: flipped(avi_header, s) for s in range(3)},
        **{"index-flips-%d" % s: flipped(avi_index, s) for s in range(2)},
        "riff-size": u32_at(tag(b"RIFF"), 4, HUGE),
        "hdrl-size": u32_at(tag(b"LIST"), 4, HUGE),
        "movi-size": u32_at(tag(b"movi"), -4, HUGE),
        "frame-chunk-size": u32_at(tag(b"00dc", 1), 4, HUGE),
        "idx1-size": u32_at(tag(b"idx1"), 4, HUGE),
        "stream-length": u32_at(tag(b"strh"), 8 + 32, HUGE),
        "suggested-buffer": u32_at(tag(b"strh"), 8 + 36, HUGE),
    },
    "mov": {
        **cuts(*CUTS),
        **{"header-flips-%d" % s: flipped(mov_header, s) for s in range(3)},
        **{"table-flips-%d" % s: flipped(mov_tables, s) for s in range(2)},
        "stsz-count": box_count(b"stsz", 12),
        "stco-count": box_count(b"stco"),
        "stts-count": box_count(b"stts"),
        "stsc-count": box_count(b"stsc"),
        "stss-count": box_count(b"stss"),
        "mdat-size": box_size(b"mdat"),
        "moov-size": box_size(b"moov"),
        "trak-size": box_size(b"trak"),
        # The track's stated length: an edit list of far more entries than
        # it holds, and boxes that claim to run past their parent.
        "elst-count": box_count(b"elst"),
        "edts-size": box_size(b"edts"),
        "tkhd-size": box_size(b"tkhd"),
    },
    "mkv": {
        **cuts(*CUTS),
        **{"header-flips-%d" % s: flipped(mkv_header, s) for s in range(3)},
        **{"cue-flips-%d" % s: flipped(mkv_cues, s) for s in range(2)},
        "segment-size": element_size(SEGMENT),
        "tracks-size": element_size(TRACKS),
        "cluster-size": element_size(CLUSTER),
        "block-size": element_size(b"\xa3"),
    },
}


# ---- A picture size far beyond the file: ZMBV sizes its buffers by it ----

def avi_picture_size(data, width, height):
    """The stream format's BITMAPINFOHEADER width and height."""
    out = bytearray(data)
    struct.pack_into("<ii", out, data.find(b"strf") + 12, width, height)
    return bytes(out)


def mov_picture_size(data, width, height):
    """The video sample description's width and height."""
    out = bytearray(data)
    struct.pack_into(">HH", out, data.find(b"stsd") + 12 + 32, width, height)
    return bytes(out)


def mkv_picture_size(data, width, height):
    """PixelWidth and PixelHeight, two bytes each in a clip of 320 x 256."""
    out = bytearray(data)
    for element, value in ((b"\xb0\x82", width), (b"\xba\x82", height)):
        at = data.find(element + (320 if element == b"\xb0\x82" else 256).to_bytes(2, "big"))
        assert at > 0, element
        struct.pack_into(">H", out, at + 2, value)
    return bytes(out)


PICTURE_SIZE = {"avi": avi_picture_size, "mov": mov_picture_size, "mkv": mkv_picture_size}
