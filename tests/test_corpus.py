"""The conformance corpus: real files from Debian packages (tests/real_files.py),
read by vidreel and filmscan and checked against ffmpeg and ffprobe.

For every file: the frame count, rate, size and duration as ffprobe (and an MP4's
own boxes) give them; every frame, in order, byte for byte as ffmpeg's own
decode and conversion give it (framemd5 with the same bilinear scaler); the
same frames again when asked for in a random order, and stepping backward; the
movie's pictures at ffmpeg's times for them. A file that ffmpeg itself cannot
decode is skipped, not failed.
"""
import fractions
import hashlib
import json
import random
import subprocess

import pytest

import media_tools
from movie_boxes import VideoTrack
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


def best_effort_times(path):
    """ffprobe's best-effort timestamp of every picture, in output order; None
    where it has none for some."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=best_effort_timestamp", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    times = [f.get("best_effort_timestamp") for f in json.loads(out).get("frames", [])]
    return None if None in times else [int(t) for t in times]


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
        self.shown, self.times = self.pictures_at_times(path)
        self.end_value, self.origin = self.movie_end(facts, path)
        self.rate = ratio(self.stream["r_frame_rate"]) if self.slots else self.stated_rate()

    def pictures_at_times(self, path):
        """The pictures that show at their times (every AVI slot): those later
        than every picture before them, by ffmpeg's best-effort timestamps (of
        times that start again part-way, the first picture in the file at a
        time shows then); and those times."""
        times = None if self.slots else best_effort_times(path)
        if times is None or len(times) != len(self.bgr):
            return list(range(len(self.bgr))), None
        shown = [k for k in range(len(times)) if all(times[k] > t for t in times[:k])]
        return shown, [times[k] for k in shown]

    def movie_end(self, facts, path):
        """The movie's end in time values from its origin, and that origin (0,
        or the first picture's time where that lies before 0). An MP4 or
        QuickTime movie ends where its video track's boxes say (never before its
        last picture starts); an AVI with its slots at the rate; others with the
        end of their latest video packet."""
        num, _ = ratio(self.stream["time_base"])
        start = int(self.stream.get("start_pts", 0))
        first = self.times[0] if self.times else start
        origin = min(0, start, first)
        if self.slots:
            return (len(self.bgr) - min(0, start)) * num, min(0, start)
        # A packet without a presentation time (a bare video stream's last) has
        # its decode time.
        times = [(int(p.get("pts", p.get("dts"))), int(p.get("duration", 0)))
                 for p in facts["packets"] if "pts" in p or "dts" in p]
        last_time, last_duration = max(times)
        if "mov" in facts["format"]["format_name"].split(","):
            end = max(VideoTrack(path).end(), last_time)
        else:
            # The last sample's own duration; a stream that gives none (a bare
            # MPEG video stream) shows its last picture for one frame period.
            rate_num, rate_den = ratio(self.stream["avg_frame_rate"])
            period = (rate_den * ratio(self.stream["time_base"])[1]) // (
                rate_num * ratio(self.stream["time_base"])[0])
            end = last_time + (last_duration or period)
        return (end - origin) * num, origin

    def stated_rate(self):
        """ffprobe's r_frame_rate where the typical picture (the median gap
        between the pictures that show) lasts 1 / that rate within one unit
        of the time base; else the pictures that show over the movie's length."""
        num, den = ratio(self.stream["r_frame_rate"])
        tb_num, tb_den = ratio(self.stream["time_base"])
        if self.times and len(self.times) > 1:
            gaps = sorted(b - a for a, b in zip(self.times, self.times[1:]))
            if abs(gaps[len(gaps) // 2] - tb_den * den / (tb_num * num)) > 1:
                length = fractions.Fraction(self.end_value, tb_den)  # seconds
                average = len(self.shown) / length
                return average.numerator, average.denominator
        return num, den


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
    assert filmscan.QTMovieReader_frames_get(movie) == len(ref.shown) - 1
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
    shown = [ref.bgr[k] for k in ref.shown]
    assert got == shown, first_difference(got, shown)
    if ref.times:  # at ffmpeg's times for its pictures, from the movie's origin
        tb_num, tb_den = ratio(ref.stream["time_base"])
        assert [t for t, _ in seen] == [int((t - ref.origin) * tb_num * (1.0 / (tb_den * 0.001)))
                                        for t in ref.times]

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
    shown = [ref.gray[k] for k in ref.shown]
    assert got == shown, first_difference(got, shown)
