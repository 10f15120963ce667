"""Frame n exactly: for clips of every codec and container the frame engine
meets, made by Debian's ffmpeg at test time, every frame read in order and 200
read in random order, through vidreel and through filmscan, equal ffmpeg's own
decode (framemd5 of its bgr24 output) byte for byte."""
import hashlib
import json
import random
import struct
import subprocess

import pytest

from media_tools import ffmpeg, framemd5, has_encoder, moving_source, pixels

vidreel = pytest.importorskip("vidreel")
filmscan = pytest.importorskip("filmscan")
pixelcore = pytest.importorskip("pixelcore")

BGR24 = 0x8003
FRAMES = 48
# Moves in every frame, so a frame off by one shows.

X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3", "-g", "12"]  # B-pyramid by default
X265 = ["-c:v", "libx265", "-pix_fmt", "yuv420p"]
X265_GOP = "log-level=error:keyint=12:min-keyint=12:bframes=4:b-pyramid=1:scenecut=0"

# (name, encoder, ffmpeg arguments, containers, picture size)
CODECS = [
    ("mpeg1", "mpeg1video", ["-c:v", "mpeg1video", "-bf", "2", "-g", "12"], ["avi", "mkv", "mp4"], "64x48"),
    ("mpeg2_open", "mpeg2video", ["-c:v", "mpeg2video", "-bf", "2", "-g", "12"], ["avi", "mkv", "mp4"], "64x48"),
    ("mpeg2_closed", "mpeg2video", ["-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-flags", "+cgop",
                      "-sc_threshold", "1000000000"],
     ["avi", "mkv"], "64x48"),
    ("mpeg4", "mpeg4", ["-c:v", "mpeg4", "-bf", "2", "-g", "12", "-vtag", "XVID"], ["avi"], "64x48"),
    ("mpeg4", "mpeg4", ["-c:v", "mpeg4", "-bf", "2", "-g", "12"], ["mp4", "mkv"], "64x48"),
    ("h263", "h263", ["-c:v", "h263", "-g", "12"], ["avi", "mkv"], "128x96"),
    ("h264", "libx264", X264, ["avi", "mp4", "mkv"], "64x48"),
    ("h264_open", "libx264", X264 + ["-x264-params", "open-gop=1"], ["avi", "mp4", "mkv"], "64x48"),
    # MP4s and AVIs whose header alone is read at open: other chroma formats,
    # bit depths and scaling lists in the parameter set, and no B-frames.
    ("h264_422_10bit", "libx264", ["-c:v", "libx264", "-pix_fmt", "yuv422p10le", "-bf", "2", "-g", "12",
                                   "-x264-params", "cqm=jvt"], ["avi", "mp4"], "64x48"),
    ("h264_444", "libx264", ["-c:v", "libx264", "-pix_fmt", "yuv444p", "-bf", "3", "-g", "12"], ["avi", "mp4"],
     "64x48"),
    ("h264_no_b", "libx264", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "12"], ["avi", "mp4"],
     "64x48"),
    ("hevc_open", "libx265", X265 + ["-x265-params", X265_GOP + ":open-gop=1"], ["avi", "mp4", "mkv"],
     "64x48"),
    ("hevc_closed", "libx265", X265 + ["-x265-params", X265_GOP + ":open-gop=0"], ["avi", "mp4"],
     "64x48"),
    # As ffmpeg writes HEVC into AVI: with no tag. At 1080p the decoder runs
    # frame threads, which delay its pictures.
    ("hevc_untagged_1080p", "libx265", X265 + ["-preset", "ultrafast", "-x265-params", X265_GOP + ":open-gop=1"],
     ["avi"], "1920x1080"),
    # Alternate reference frames: pictures that are never shown.
    ("vp8", "libvpx", ["-c:v", "libvpx", "-auto-alt-ref", "1", "-lag-in-frames", "16", "-g", "24"],
     ["avi", "mkv"], "64x48"),
    ("vp9", "libvpx-vp9", ["-c:v", "libvpx-vp9", "-auto-alt-ref", "1", "-lag-in-frames", "16",
                           "-g", "24", "-deadline", "realtime", "-cpu-used", "8"],
     ["avi", "mkv", "mp4"], "64x48"),
    ("av1", "libsvtav1", ["-c:v", "libsvtav1", "-g", "24", "-preset", "12"], ["mkv", "mp4"], "64x64"),
    ("mjpeg", "mjpeg", ["-c:v", "mjpeg", "-q:v", "3"], ["avi", "mkv", "mov"], "64x48"),
    # Large enough that, read in order, each picture is converted while the
    # next one decodes.
    ("mjpeg_640", "mjpeg", ["-c:v", "mjpeg", "-q:v", "3"], ["avi"], "640x360"),
    ("ffv1", "ffv1", ["-c:v", "ffv1"], ["avi", "mkv"], "64x48"),
    ("huffyuv", "huffyuv", ["-c:v", "huffyuv"], ["avi"], "64x48"),
    ("raw", "rawvideo", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"], ["avi"], "64x48"),
    ("png", "png", ["-c:v", "png"], ["mov"], "64x48"),
    # Palettes that come with the stream, not with every packet.
    ("pal8", "rawvideo", ["-c:v", "rawvideo", "-pix_fmt", "pal8"], ["avi", "mov"], "64x48"),
    ("smc", "smc", ["-c:v", "smc"], ["mov"], "64x48"),
    ("prores", "prores_ks", ["-c:v", "prores_ks"], ["mov"], "64x48"),
]

CASES = [pytest.param(name, enc, args, ext, size, id="%s.%s" % (name, ext))
         for name, enc, args, exts, size in CODECS for ext in exts]


def reference(path, decoder=()):
    """ffmpeg's own decode: the md5 of each picture's bgr24 bytes, in output order."""
    return [row[-1] for row in framemd5(path, "-pix_fmt", "bgr24", decoder=decoder)]


def md5(image):
    """The md5 of an image's pixels without its row padding."""
    return hashlib.md5(pixels(image).tobytes()).hexdigest()


def random_order(count, seed=11):
    return random.Random(seed).choices(range(count), k=200)


def check_vidreel(path, expected):
    vidreel.AVIFileInit()
    reader = vidreel.new_CAVIFileReader(str(path), BGR24, 0)
    try:
        assert vidreel.CAVIFileReader_IsOpen(reader) == 1
        assert vidreel.CAVIFileReader_Frames(reader) == len(expected)
        got = [md5(vidreel.CAVIFileReader_GetFrameN(reader, n)) for n in range(len(expected))]
        wrong = [n for n in range(len(expected)) if got[n] != expected[n]]
        assert not wrong, "frames read in order that differ from ffmpeg's: %s" % wrong
    finally:
        vidreel.delete_CAVIFileReader(reader)
    reader = vidreel.new_CAVIFileReader(str(path), BGR24, 0)
    try:
        wrong = [n for n in random_order(len(expected))
                 if md5(vidreel.CAVIFileReader_GetFrameN(reader, n)) != expected[n]]
        assert not wrong, "frames read at random that differ from ffmpeg's: %s" % wrong
    finally:
        vidreel.delete_CAVIFileReader(reader)
        vidreel.AVIFileExit()


def check_filmscan(path, expected):
    reader = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(reader, str(path), BGR24, 0) == 1
    try:
        image = filmscan.QTMovieReader_vimg_get(reader)
        got, times = [md5(image)], [filmscan.QTMR_GetTime(reader)]
        while filmscan.QTMR_next(reader):
            got.append(md5(image))
            times.append(filmscan.QTMR_GetTime(reader))
        assert len(got) == len(expected)
        wrong = [n for n in range(len(expected)) if got[n] != expected[n]]
        assert not wrong, "frames stepped through that differ from ffmpeg's: %s" % wrong
        wrong = []
        for n in random_order(len(expected), seed=12):
            assert filmscan.QTMR_goto(reader, times[n]) == 1
            if md5(image) != expected[n]:
                wrong.append(n)
        assert not wrong, "frames gone to at random that differ from ffmpeg's: %s" % wrong
    finally:
        filmscan.DisposeQTMovieReader(reader)


pytestmark = pytest.mark.usefixtures("movie_services")


@pytest.mark.parametrize("name, encoder, args, ext, size", CASES)
def test_every_frame_as_ffmpeg_decodes_it(tmp_path, name, encoder, args, ext, size):
    if not has_encoder(encoder):
        pytest.skip("ffmpeg lacks the %s encoder" % encoder)
    path = tmp_path / ("%s.%s" % (name, ext))
    decoder = []
    if encoder == "libx265" and ext == "avi":
        # ffmpeg's AVI muxer has no tag of its own for HEVC and writes none;
        # ffmpeg then reads the file back only when told the codec.
        if "untagged" in name:
            decoder = ["-c:v", "hevc"]
        else:
            args = args + ["-vtag", "HEVC"]
    ffmpeg("-f", "lavfi", "-i", moving_source(size), "-frames:v", FRAMES, *args, path)
    expected = reference(path, decoder)
    assert len(expected) >= FRAMES - 2
    check_vidreel(path, expected)
    check_filmscan(path, expected)


@pytest.mark.parametrize("ext", ["mp4", "avi"])
@pytest.mark.parametrize("pix_fmt, bframes", [("yuv420p", 3), ("yuv422p10le", 0)])
def test_h264_facts_from_its_header_are_ffprobes(tmp_path, pix_fmt, bframes, ext):
    """An H.264 MP4 or AVI whose header states its stream in full opens
    without FFmpeg's look at its first packets: size, rate and frame count
    stay ffprobe's (which looks)."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    path = tmp_path / ("h264." + ext)
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48", rate="30000/1001"), "-frames:v", FRAMES, "-c:v", "libx264",
           "-pix_fmt", pix_fmt, "-bf", bframes, path)
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,r_frame_rate,nb_read_frames", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True).stdout
    facts = json.loads(out)["streams"][0]
    num, den = map(int, facts["r_frame_rate"].split("/"))
    vidreel.AVIFileInit()
    reader = vidreel.new_CAVIFileReader(str(path), BGR24, 0)
    try:
        assert vidreel.CAVIFileReader_Frames(reader) == int(facts["nb_read_frames"])
        assert (vidreel.CAVIFileReader_Width(reader), vidreel.CAVIFileReader_Height(reader)) == \
            (facts["width"], facts["height"])
        assert vidreel.CAVIFileReader_FPS(reader) == pytest.approx(num / den, rel=1e-9)
    finally:
        vidreel.delete_CAVIFileReader(reader)
        vidreel.AVIFileExit()


def test_mp4_with_times_in_decode_order(tmp_path):
    """`-c copy` from an AVI with B-frames gives an MP4 whose times are in decode
    order: the decoder's order wins."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    avi = tmp_path / "b.avi"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", FRAMES, *X264, avi)
    mp4 = tmp_path / "copied.mp4"
    ffmpeg("-i", avi, "-c", "copy", mp4)
    expected = reference(avi)
    check_vidreel(mp4, expected)
    check_filmscan(mp4, expected)


def best_effort_times(path):
    """ffprobe's best-effort timestamp of every picture of the first video
    stream, in output order, in a time base of 1/1000 s (Matroska's)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=time_base:frame=best_effort_timestamp", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True).stdout
    facts = json.loads(out)
    assert facts["streams"][0]["time_base"] == "1/1000"
    return [int(f["best_effort_timestamp"]) for f in facts["frames"]]


def check_pictures_at_times(path, expected):
    """filmscan shows at each time the picture that ffmpeg gives that time: of
    pictures whose best-effort timestamps an earlier picture passed, none (the
    first picture in the file at a time shows then). Steps visit those shown,
    at their times from the first one's; the movie ends with the last one."""
    times = best_effort_times(path)
    assert len(times) == len(expected)
    shown = [k for k in range(len(times)) if all(times[k] > t for t in times[:k])]
    origin = min(0, times[0])
    reader = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(reader, str(path), BGR24, 1) == 1
    try:
        image = filmscan.QTMovieReader_vimg_get(reader)
        assert filmscan.QTMovieReader_frames_get(reader) == len(shown) - 1
        got, at = [md5(image)], [filmscan.QTMR_GetTime(reader)]
        while filmscan.QTMR_next(reader):
            got.append(md5(image))
            at.append(filmscan.QTMR_GetTime(reader))
        assert at == [times[k] - origin for k in shown]
        assert got == [expected[k] for k in shown]
        for k in random_order(len(shown), seed=13)[:40]:
            assert filmscan.QTMR_goto(reader, times[shown[k]] - origin + 1) == 1
            assert md5(image) == expected[shown[k]], "the picture at %d ms" % (times[shown[k]] + 1)
    finally:
        filmscan.DisposeQTMovieReader(reader)


def test_matroska_cut_after_its_keyframe(tmp_path):
    """A Matroska file cut after its only keyframe keeps the pictures before the
    cut at times before 0, which the demuxer gives no time and FFmpeg counts
    from 0: the times go back to 0 part-way. No seek of the demuxer goes back
    to those pictures, and every frame still reads right by number; at a time,
    the movie shows ffmpeg's picture at that time."""
    whole = tmp_path / "whole.mkv"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", FRAMES, "-c:v", "mpeg4", "-g", 100, whole)
    cut = tmp_path / "cut.mkv"
    ffmpeg("-ss", "0.6", "-i", whole, "-c", "copy", "-avoid_negative_ts", "disabled", cut)
    expected = reference(cut)
    assert len(expected) == FRAMES
    check_vidreel(cut, expected)
    check_pictures_at_times(cut, expected)


def ebml_number(data, at, keep_marker):
    """An EBML variable-length number at `at`: (value, length)."""
    length = 1
    while length <= 8 and not data[at] & (0x80 >> (length - 1)):
        length += 1
    value = data[at] if keep_marker else data[at] & (0xFF >> length)
    for byte in data[at + 1:at + length]:
        value = value << 8 | byte
    return value, length


def restart_matroska_times(path, at, back):
    """Moves every Matroska cluster whose time is `at` ms or later `back` ms
    earlier, as two recordings joined without a new timeline give (the cues
    keep the old times). The file must be written without CRC elements."""
    data = bytearray(open(path, "rb").read())
    pos = 0
    for level in range(2):  # past the EBML header, then into the Segment
        _, n = ebml_number(data, pos, True)
        size, m = ebml_number(data, pos + n, False)
        pos += n + m + (size if level == 0 else 0)
    while pos < len(data):
        ident, n = ebml_number(data, pos, True)
        size, m = ebml_number(data, pos + n, False)
        body = pos + n + m
        if ident == 0x1F43B675:  # a Cluster; its first element is its time
            child, cn = ebml_number(data, body, True)
            length, cm = ebml_number(data, body + cn, False)
            assert child == 0xE7
            value_at = body + cn + cm
            time = int.from_bytes(data[value_at:value_at + length], "big")
            if time >= at:
                data[value_at:value_at + length] = (time - back).to_bytes(length, "big")
        pos = body + size
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("bframes", [0, 2])
def test_matroska_whose_times_start_again(tmp_path, bframes):
    """Two recordings joined as they were: the times start again from 0 after
    1 s, at a keyframe, and run on to 2.6 s. Every picture is a frame, in the
    file's order; at a time the movie shows ffmpeg's picture at that time."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    path = tmp_path / "joined.mkv"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", 90, "-c:v", "libx264",
           "-pix_fmt", "yuv420p", "-bf", bframes, "-g", 25, "-cluster_time_limit", 0, "-write_crc32", 0,
           path)
    restart_matroska_times(path, 1000, 1000)
    expected = reference(path)
    assert len(expected) == 90
    check_vidreel(path, expected)
    check_pictures_at_times(path, expected)
    reader = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(reader, str(path), BGR24, 0) == 1
    assert filmscan.QTMovieReader_duration_get(reader) == 2600  # the last packet's end
    filmscan.DisposeQTMovieReader(reader)


# ---- A picture cut out of a bigger coded frame ----

def ogg_crc(data):
    """The CRC of an Ogg page (polynomial 0x04C11DB7, most significant bit first)."""
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def move_theora_picture(path, x, y):
    """Sets the picture region's offset in an Ogg Theora file's identification
    header (x from the left, y from the bottom of the coded frame), and the
    CRC of the page that holds it."""
    data = bytearray(open(path, "rb").read())
    header = data.find(b"\x80theora")
    page = data.rfind(b"OggS", 0, header)
    segments = data[page + 26]
    length = 27 + segments + sum(data[page + 27:page + 27 + segments])
    data[header + 20], data[header + 21] = x, y  # after the frame and picture sizes
    data[page + 22:page + 26] = bytes(4)
    data[page + 22:page + 26] = struct.pack("<I", ogg_crc(data[page:page + length]))
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("offset", [(0, 0), (5, 3)], ids=["aligned", "odd"])
def test_theora_picture_region_cut_out_exactly(tmp_path, offset):
    """libtheora codes a 214 x 120 picture in a frame of 224 x 128 macroblock
    pixels; a picture region at an odd offset is cut out of the frame as it
    lies, as ffmpeg's unaligned cropping cuts it, not scaled from the columns
    that an aligned crop leaves."""
    if not has_encoder("libtheora"):
        pytest.skip("ffmpeg lacks libtheora")
    path = tmp_path / "picture.ogv"
    ffmpeg("-f", "lavfi", "-i", moving_source("214x120"), "-frames:v", 24, "-c:v", "libtheora",
           "-q:v", 8, path)
    move_theora_picture(path, *offset)
    expected = reference(path, decoder=["-flags", "unaligned"])
    assert len(expected) == 24
    check_vidreel(path, expected)
    check_filmscan(path, expected)


# ---- Packed B-frames, as DivX and Xvid write them ----

class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | (self.data[self.pos >> 3] >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return v


def time_increment_bits(vol):
    """Bits of vop_time_increment, from a video object layer header (after its start code)."""
    b = Bits(vol)
    b.read(1 + 8)                  # random_accessible_vol, video_object_type_indication
    if b.read(1):                  # is_object_layer_identifier
        b.read(4 + 3)
    if b.read(4) == 15:            # aspect_ratio_info: extended
        b.read(16)
    if b.read(1):                  # vol_control_parameters
        b.read(2 + 1)              # chroma_format, low_delay
        if b.read(1):              # vbv_parameters
            b.read(79)
    b.read(2 + 1)                  # video_object_layer_shape (rectangular), marker
    resolution = b.read(16)
    return max(1, (resolution - 1).bit_length())


def not_coded_vop(bits):
    """A P-VOP header with vop_coded 0: the placeholder after a packed chunk."""
    fields = "01" + "0" + "1" + "0" * bits + "1" + "0"   # type, modulo_time_base, marker, increment, marker, coded
    fields += "0" + "1" * ((8 - (len(fields) + 1) % 8) % 8)  # stuffing to a byte
    return b"\x00\x00\x01\xb6" + int(fields, 2).to_bytes(len(fields) // 8, "big")


def split_vops(stream):
    """The elementary stream's pictures in decode order (headers go with the first)."""
    starts = [i for i in range(len(stream) - 3) if stream[i:i + 4] == b"\x00\x00\x01\xb6"]
    vops = [stream[a:b] for a, b in zip(starts, starts[1:] + [len(stream)])]
    vops[0] = stream[:starts[0]] + vops[0]
    return vops


def pack(vops, bits):
    """Each P-VOP with the B-VOP after it in one chunk, a placeholder after the
    run of B-VOPs; and which chunks are keyframes."""
    kind = [v[v.find(b"\x00\x00\x01\xb6") + 4] >> 6 for v in vops]  # 0 I, 1 P, 2 B
    chunks, keys, i = [], [], 0
    while i < len(vops):
        keys.append(kind[i] == 0)
        if kind[i] != 2 and i + 1 < len(vops) and kind[i + 1] == 2:
            chunks.append(vops[i] + vops[i + 1])
            i += 2
            while i < len(vops) and kind[i] == 2:
                chunks.append(vops[i])
                keys.append(False)
                i += 1
            chunks.append(not_coded_vop(bits))
            keys.append(False)
        else:
            chunks.append(vops[i])
            i += 1
    return chunks, keys


def write_avi(path, chunks, keys, width, height, fourcc=b"DX50"):
    """An AVI of one video stream of these chunks, with an idx1 index."""
    def chunk(tag, data):
        return tag + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1)

    def lst(tag, data):
        return chunk(b"LIST", tag + data)
    n = len(chunks)
    avih = struct.pack("<10I16x", 40000, 0, 0, 0x10, n, 0, 1, 0, width, height)
    strh = struct.pack("<4s4sIHHIIIIIIII4h", b"vids", fourcc, 0, 0, 0, 0, 1, 25, 0, n, 0,
                       0xFFFFFFFF, 0, 0, 0, width, height)
    strf = struct.pack("<IiiHH4sIiiII", 40, width, height, 1, 24, fourcc, width * height * 3,
                       0, 0, 0, 0)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi, index, offset = b"", b"", 4
    for data, key in zip(chunks, keys):
        index += struct.pack("<4sIII", b"00dc", 0x10 if key else 0, offset, len(data))
        movi += chunk(b"00dc", data)
        offset = 4 + len(movi)
    body = b"AVI " + hdrl + lst(b"movi", movi) + chunk(b"idx1", index)
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


@pytest.mark.parametrize("bframes", [1, 2])
def test_packed_b_frames(tmp_path, bframes):
    raw = tmp_path / "unpacked.m4v"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", FRAMES, "-c:v", "mpeg4",
           "-bf", bframes, "-g", "12", "-f", "m4v", raw)
    stream = raw.read_bytes()
    vol = stream.find(b"\x00\x00\x01\x20")
    bits = time_increment_bits(stream[vol + 4:])
    vops = split_vops(stream)
    # DivX's mark of a packed stream, after the headers.
    first = vops[0].find(b"\x00\x00\x01\xb6")
    vops[0] = vops[0][:first] + b"\x00\x00\x01\xb2DivX503b1393p" + vops[0][first:]
    chunks, keys = pack(vops, bits)
    assert len(chunks) == len(vops) and any(len(c) < 20 for c in chunks)
    packed = tmp_path / "packed.avi"
    write_avi(packed, chunks, keys, 64, 48)
    expected = reference(raw)
    check_vidreel(packed, expected)
    check_filmscan(packed, expected)


# ---- Opening from the container's index ----

def bytes_read():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])


@pytest.mark.parametrize("ext", ["avi", "mp4"])
def test_open_reads_the_index_not_the_file(tmp_path, ext):
    """Opening a long file with an index (and showing its first frame) reads
    under 1 % of it."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    short = tmp_path / ("short." + ext)
    ffmpeg("-f", "lavfi", "-i", moving_source("320x240"), "-frames:v", 250, "-c:v", "libx264",
           "-preset", "ultrafast", "-bf", "3", "-g", "250", "-b:v", "3M", short)
    long = tmp_path / ("long." + ext)
    # Six minutes, about 140 MB: probing and the first frame read a fixed
    # amount (PyAV's open alone reads 0.6 % of this AVI), so the file must be
    # long for the share to mean anything.
    ffmpeg("-stream_loop", 35, "-i", short, "-c", "copy", long)
    vidreel.AVIFileInit()
    before = bytes_read()
    reader = vidreel.new_CAVIFileReader(str(long), BGR24, 0)
    read = bytes_read() - before
    try:
        assert vidreel.CAVIFileReader_Frames(reader) == 9000
    finally:
        vidreel.delete_CAVIFileReader(reader)
        vidreel.AVIFileExit()
    assert read < long.stat().st_size / 100


def probed_pts(path):
    """ffprobe's presentation times of the video's pictures, as it shows them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True).stdout
    return [f["pts"] for f in json.loads(out)["frames"]]


def edit_segment(data, duration=None, media_time=None):
    """The file's bytes with its (first) edit list's one segment changed."""
    at = data.find(b"elst") + 4  # version 0: flags, the count, then the segment
    assert data[at] == 0 and struct.unpack(">I", data[at + 4:at + 8])[0] == 1
    old_duration, old_time = struct.unpack(">Ii", data[at + 8:at + 16])
    segment = struct.pack(">Ii", old_duration if duration is None else duration(old_duration),
                          old_time if media_time is None else media_time)
    return data[:at + 8] + segment + data[at + 16:]


# MP4s of H.264 with B-frames, each remuxed from one clip: edit lists that only
# move the times (the B-frames' delay, as ffmpeg writes it; with a sound track
# beside; in a MOV), which the demuxer applies as a shift, and ones that cut
# pictures or start before the first (a start past the first keyframe, an
# end before the last picture, a start at 0), which it applies in full.
EDITS = [
    ("delay", "mp4", [], None),
    ("delay_with_sound", "mp4", ["-f", "lavfi", "-i", "sine=duration=3", "-map", "0:v", "-map", "1:a",
                                 "-c:a", "aac"], None),
    ("delay_mov", "mov", [], None),
    ("cut_start", "mp4", ["-ss", "0.5"], None),
    ("cut_end", "mp4", [], lambda data: edit_segment(data, duration=lambda d: d * 3 // 5)),
    ("start_at_zero", "mp4", [], lambda data: edit_segment(data, media_time=0)),
]


@pytest.mark.parametrize("name, ext, args, change", EDITS, ids=[e[0] for e in EDITS])
def test_mp4_edit_lists_as_ffmpeg_applies_them(tmp_path, name, ext, args, change):
    """Every picture and its time as ffmpeg shows them, whichever way the
    demuxer applies the edit list."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    velimage = pytest.importorskip("velimage")
    source = tmp_path / "source.mkv"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", FRAMES, *X264, source)
    path = tmp_path / ("%s.%s" % (name, ext))
    seek = args[:2] if args[:1] == ["-ss"] else []
    ffmpeg(*seek, "-i", source, *args[len(seek):], "-c:v", "copy", path)
    if change:
        path.write_bytes(change(path.read_bytes()))
    expected = reference(path)
    with velimage.open_video(str(path)) as video:
        assert video.pts.tolist() == probed_pts(path)
    check_vidreel(path, expected)
    check_filmscan(path, expected)


def test_avi_without_a_usable_index_is_scanned(tmp_path):
    """An AVI whose idx1 is gone (renamed) is read by scanning its chunks, and
    still reads right."""
    path = tmp_path / "noindex.avi"
    ffmpeg("-f", "lavfi", "-i", moving_source("64x48"), "-frames:v", FRAMES, "-c:v", "mpeg4", "-bf", 2,
           "-g", 12, path)
    expected = reference(path)
    data = path.read_bytes()
    at = data.rfind(b"idx1")
    assert at > 0
    damaged = tmp_path / "damaged.avi"
    damaged.write_bytes(data[:at] + b"JUNK" + data[at + 4:])
    check_vidreel(damaged, expected)
    check_filmscan(damaged, expected)
