"""The conformance corpus: real files from Debian packages (tests/real_files.py),
read by vidreel and filmscan and checked against ffmpeg and ffprobe.

For every file: the frame count, rate, size and duration as ffprobe gives them;
every frame, in order, byte for byte as ffmpeg's own decode and conversion give
it (framemd5 with the same bilinear scaler); the same frames again when asked
for in a random order, and stepping backward. A file that ffmpeg itself cannot
decode is skipped, not failed.
"""
import hashlib
import json
import random
import subprocess

import pytest

import media_tools
from real_files import REAL_FILES, real_file

vidreel = pytest.importorskip("vidreel")
filmscan = pytest.importorskip("filmscan")
pixelcore = pytest.importorskip("pixelcore")

GRAY8, BGR24 = 0x8001, 0x8003
RANDOM_PICKS = 24

# --- the reference: ffmpeg and ffprobe -------------------------------------------

def framemd5(path, pix_fmt, slots):
    """MD5 of every picture ffmpeg decodes, converted as our readers convert.
    AVI frames are slots at the header's rate, and an empty chunk repeats the
    frame before it: there each picture's time is its slot, and the slots up to
    the next picture repeat it."""
    try:
        rows = media_tools.framemd5(path, "-sws_flags", "bilinear", "-pix_fmt", pix_fmt)
    except RuntimeError as e:
        rows, why = [], str(e)
    else:
        why = "no pictures"
    if not rows:
        pytest.skip("ffmpeg itself cannot decode %s: %s" % (path, why.strip()[-200:]))
    sums = [row[-1] for row in rows]
    if not slots:
        return sums
    times = [int(row[2]) for row in rows]
    expanded = []
    for k, md5 in enumerate(sums):
        following = times[k + 1] if k + 1 < len(times) else times[k] + 1
        expanded += [md5] * (following - times[k])
    return expanded


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,avg_frame_rate,r_frame_rate,time_base,start_pts,"
                          "duration_ts:format=format_name:packet=pts,dts,duration",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def matroska_first_video_time(path):
    """The first video block's time in a Matroska file (its cluster's time plus
    the block's signed offset, in the stream's time base), or None. FFmpeg's
    demuxer gives a block before time 0 no time at all, so ffprobe cannot tell
    where such a stream starts."""
    data = open(path, "rb").read()

    def number(at, keep_marker):
        length = 1
        while length <= 8 and not data[at] & (0x80 >> (length - 1)):
            length += 1
        value = data[at] if keep_marker else data[at] & ((0x80 >> (length - 1)) - 1)
        for b in data[at + 1:at + length]:
            value = value << 8 | b
        return value, length

    def elements(at, end):
        while at < end:
            ident, n = number(at, True)
            size, m = number(at + n, False)
            body = at + n + m
            if size == (1 << 7 * m) - 1:  # size unknown: to the end of the parent
                size = end - body
            yield ident, body, min(body + size, end)
            at = body + size

    video, cluster_time = [], 0
    for ident, body, end in elements(0, len(data)):
        if ident != 0x18538067:  # Segment
            continue
        for child, cbody, cend in elements(body, end):
            if child == 0x1654AE6B:  # Tracks: TrackEntry, TrackNumber, TrackType
                for _, tbody, tend in elements(cbody, cend):
                    fields = {i: int.from_bytes(data[b:e], "big") for i, b, e in elements(tbody, tend)
                              if i in (0xD7, 0x83)}
                    if fields.get(0x83) == 1:
                        video.append(fields.get(0xD7))
            elif child == 0x1F43B675:  # Cluster: Timecode, SimpleBlock, BlockGroup/Block
                for item, ibody, iend in elements(cbody, cend):
                    if item == 0xE7:
                        cluster_time = int.from_bytes(data[ibody:iend], "big")
                    blocks = [(item, ibody)] if item == 0xA3 else \
                        [(i, b) for i, b, _ in elements(ibody, iend) if i == 0xA1] if item == 0xA0 else []
                    for _, block in blocks:
                        track, n = number(block, False)
                        if track in video:
                            return cluster_time + int.from_bytes(data[block + n:block + n + 2], "big",
                                                                 signed=True)
    return None


def ratio(text):
    num, den = map(int, text.split("/"))
    return num, den


class Reference:
    def __init__(self, path):
        facts = probe(path)
        self.stream = facts["streams"][0]
        self.slots = facts["format"]["format_name"] == "avi"
        self.bgr = framemd5(path, "bgr24", self.slots)
        self.gray = framemd5(path, "gray", self.slots)
        self.width, self.height = int(self.stream["width"]), int(self.stream["height"])
        rate = self.stream["r_frame_rate" if self.slots else "avg_frame_rate"]
        self.rate = ratio(rate)
        self.end_value = self.movie_end(facts, path)

    def movie_end(self, facts, path):
        """The movie's end in time values from 0: the stream's start plus its
        duration, unless that does not lie past the last picture (or is not
        given), then the last sample's own end; from the first picture where
        that lies before 0. AVI: the slots at the rate."""
        num, _ = ratio(self.stream["time_base"])
        start = int(self.stream.get("start_pts", 0))
        first = matroska_first_video_time(path) if "matroska" in facts["format"]["format_name"] else None
        if self.slots:
            return (len(self.bgr) - min(0, start)) * num
        # A packet without a presentation time (a bare video stream's last) has
        # its decode time.
        times = [(int(p.get("pts", p.get("dts"))), int(p.get("duration", 0)))
                 for p in facts["packets"] if "pts" in p or "dts" in p]
        last_time, last_duration = max(times)
        end = start + int(self.stream["duration_ts"]) if "duration_ts" in self.stream else None
        if end is None or end <= last_time:
            # The last sample's own duration; a stream that gives none (a bare
            # MPEG video stream) shows its last picture for one frame period.
            rate_num, rate_den = ratio(self.stream["avg_frame_rate"])
            period = (rate_den * ratio(self.stream["time_base"])[1]) // (
                rate_num * ratio(self.stream["time_base"])[0])
            end = last_time + (last_duration or period)
        return (end - min(0, start, first if first is not None else 0)) * num


_references = {}


def reference(entry):
    path = real_file(entry)
    if path not in _references:
        _references[path] = Reference(path)
    return _references[path]


def md5_of(image):
    """MD5 of the picture's rows without their padding, as framemd5 hashes them."""
    return hashlib.md5(media_tools.pixels(image).tobytes()).hexdigest()


def first_difference(got, expected):
    for n, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return "frame %d of %d differs" % (n, len(expected))
    return "%d frames where ffmpeg gives %d" % (len(got), len(expected))


# --- the readers ------------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("services")


@pytest.fixture
def avi_reader():
    made = []

    def make(path):
        reader = vidreel.new_CAVIFileReader(path, BGR24, 0)
        made.append(reader)
        assert vidreel.CAVIFileReader_IsOpen(reader) == 1, "vidreel cannot open %s" % path
        return reader

    yield make
    for reader in made:
        vidreel.delete_CAVIFileReader(reader)


@pytest.fixture
def movie_reader():
    made = []

    def make(path, fmt=BGR24):
        reader = filmscan.new_QTMovieReader()
        assert filmscan.SetupQTMovieReader(reader, path, fmt) == 1, "filmscan cannot open %s" % path
        made.append(reader)
        return reader

    yield make
    for reader in made:
        filmscan.DisposeQTMovieReader(reader)


def walk_forward(reader):
    """(time in ms, md5) of every frame from the first, stepping forward."""
    image = filmscan.QTMovieReader_vimg_get(reader)
    seen = [(filmscan.QTMR_GetTime(reader), md5_of(image))]
    while filmscan.QTMR_next(reader):
        seen.append((filmscan.QTMR_GetTime(reader), md5_of(image)))
        assert len(seen) <= 100000
    return seen


IDS = [entry[0] for entry in REAL_FILES]


@pytest.mark.parametrize("entry", REAL_FILES, ids=IDS)
def test_facts_are_ffprobes(entry, avi_reader, movie_reader):
    ref = reference(entry)
    path = real_file(entry)
    frames = len(ref.bgr)
    num, den = ref.rate

    avi = avi_reader(path)
    assert vidreel.CAVIFileReader_Frames(avi) == frames
    assert (vidreel.CAVIFileReader_Width(avi), vidreel.CAVIFileReader_Height(avi)) == \
        (ref.width, ref.height)
    assert vidreel.CAVIFileReader_FPS(avi) == pytest.approx(num / den, rel=1e-6)
    assert vidreel.CAVIFileReader_Duration(avi) == 1000 * frames * den // num

    movie = movie_reader(path)
    assert filmscan.QTMovieReader_frames_get(movie) == frames - 1
    assert (filmscan.QTMovieReader_width_get(movie), filmscan.QTMovieReader_height_get(movie)) == \
        (ref.width, ref.height)
    tb_num, tb_den = ratio(ref.stream["time_base"])
    ticks_per_ms = tb_den * 0.001
    assert filmscan.QTMovieReader_duration_get(movie) == int(ref.end_value * (1.0 / ticks_per_ms))


@pytest.mark.parametrize("entry", REAL_FILES, ids=IDS)
def test_vidreel_every_frame_in_order_and_at_random(entry, avi_reader):
    ref = reference(entry)
    reader = avi_reader(real_file(entry))
    frames = len(ref.bgr)
    got = [md5_of(vidreel.CAVIFileReader_GetFrameN(reader, n)) for n in range(frames)]
    assert got == ref.bgr, first_difference(got, ref.bgr)

    picks = random.Random(entry[0]).sample(range(frames), min(frames, RANDOM_PICKS))
    picks += [frames - 1, 0] + list(range(min(frames, 12) - 1, -1, -1))  # and a walk back
    for n in picks:
        assert md5_of(vidreel.CAVIFileReader_GetFrameN(reader, n)) == got[n], "frame %d" % n


@pytest.mark.parametrize("entry", REAL_FILES, ids=IDS)
def test_filmscan_every_frame_both_ways_and_at_random(entry, movie_reader):
    ref = reference(entry)
    reader = movie_reader(real_file(entry))
    seen = walk_forward(reader)
    got = [md5 for _, md5 in seen]
    assert got == ref.bgr, first_difference(got, ref.bgr)

    # Backward from the last frame, through up to 30 frames.
    image = filmscan.QTMovieReader_vimg_get(reader)
    back = [md5_of(image)]
    for _ in range(min(30, len(seen) - 1)):
        assert filmscan.QTMR_prev(reader) == 1
        back.append(md5_of(image))
    assert back == got[::-1][:len(back)]

    # QTMR_goto to a time inside each picked frame (between its start and the next).
    times = [t for t, _ in seen] + [filmscan.QTMovieReader_duration_get(reader)]
    inside = [k for k in range(len(seen)) if times[k + 1] - times[k] >= 2]
    picks = random.Random(entry[0]).sample(inside, min(len(inside), RANDOM_PICKS))
    for k in picks + inside[-1:] + inside[:1]:
        assert filmscan.QTMR_goto(reader, (times[k] + times[k + 1]) // 2) == 1
        assert md5_of(image) == got[k], "frame %d at %d ms" % (k, (times[k] + times[k + 1]) // 2)


@pytest.mark.parametrize("entry", REAL_FILES, ids=IDS)
def test_filmscan_gray_pictures_are_ffmpegs(entry, movie_reader):
    """Luma alone: the right picture in every frame, whatever colour matrix the
    stream is tagged with."""
    ref = reference(entry)
    reader = movie_reader(real_file(entry), GRAY8)
    got = [md5 for _, md5 in walk_forward(reader)]
    assert got == ref.gray, first_difference(got, ref.gray)
