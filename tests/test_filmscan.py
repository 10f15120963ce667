"""filmscan: movies made by ffmpeg, read by the movie reader, checked against PyAV."""
import json
import os
import stat
import struct
import subprocess

import numpy as np
import pytest

from media_tools import ffmpeg, has_encoder, pixels
from movie_boxes import VideoTrack

filmscan = pytest.importorskip("filmscan")
pixelcore = pytest.importorskip("pixelcore")
av = pytest.importorskip("av")

RGB24, BGR24, GRAY8, RGBA32, BGRA32 = 0x8002, 0x8003, 0x8001, 0x8004, 0x8005
X264 = ["-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"]
X264_NO_B = ["-c:v", "libx264", "-bf", "0", "-g", "12", "-pix_fmt", "yuv420p"]
# Frame k at 0, 40, ... 280 ms, then every 100 ms from 320 ms, in a 1/1000 time base.
VFR = ["-vf", "settb=1/1000,setpts='if(lt(N,8),N*40,320+(N-8)*100)'", "-fps_mode", "passthrough"]


# --- MP4 box edits, for sample tables that encoders write and ffmpeg does not ---

CONTAINER_BOXES = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts"}


def parse_boxes(data):
    """[kind, body] for each box; bodies of container boxes are lists again."""
    boxes, off = [], 0
    while off + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[off:off + 8])
        assert size >= 8, "64-bit or open-ended boxes are not expected in these fixtures"
        body = data[off + 8:off + size]
        boxes.append([kind, parse_boxes(body) if kind in CONTAINER_BOXES else body])
        off += size
    return boxes


def build_boxes(boxes):
    out = b""
    for kind, body in boxes:
        raw = build_boxes(body) if isinstance(body, list) else body
        out += struct.pack(">I4s", 8 + len(raw), kind) + raw
    return out


def find_box(boxes, *path):
    for box in boxes:
        if box[0] == path[0]:
            return box if len(path) == 1 else find_box(box[1], *path[1:])
    raise KeyError(path)


def edit_video_samples(path, edit):
    """Rewrites the first track's sample table with edit(stts, stsz) -> (stts, stsz),
    each a list of ints: stts the sample deltas, stsz the sample sizes. The media
    data lies before the movie box, so chunk offsets stay valid."""
    top = parse_boxes(open(path, "rb").read())
    kinds = [kind for kind, _ in top]
    assert kinds.index(b"mdat") < kinds.index(b"moov")
    stbl = find_box(top, b"moov", b"trak", b"mdia", b"minf", b"stbl")[1]
    stts_box, stsz_box = find_box(stbl, b"stts"), find_box(stbl, b"stsz")
    deltas = []
    body = stts_box[1]
    for i in range(struct.unpack(">I", body[4:8])[0]):
        count, delta = struct.unpack(">II", body[8 + 8 * i:16 + 8 * i])
        deltas += [delta] * count
    body = stsz_box[1]
    fixed, count = struct.unpack(">II", body[4:12])
    sizes = [fixed] * count if fixed else list(struct.unpack(">%dI" % count, body[12:12 + 4 * count]))
    deltas, sizes = edit(deltas, sizes)
    stts_box[1] = stts_box[1][:4] + struct.pack(">I", len(deltas)) + b"".join(
        struct.pack(">II", 1, d) for d in deltas)
    stsz_box[1] = stsz_box[1][:4] + struct.pack(">II", 0, len(sizes)) + struct.pack(
        ">%dI" % len(sizes), *sizes)
    open(path, "wb").write(build_boxes(top))


def duplicate_last_time(deltas, sizes):
    """The last sample shares the time of the one before and holds 4 bytes, as a
    'missing picture' sample that some encoders write at the end."""
    return deltas[:-2] + [0, deltas[-1]], sizes[:-1] + [4]


def cut_last_sample(deltas, sizes):
    """The last sample keeps its time but holds 4 bytes: it makes no picture."""
    return deltas, sizes[:-1] + [4]


# name: (file name, ffmpeg arguments after the source, frames, encoder needed, sample edit)
MOVIES = {
    "h264_mov": ("h264.mov", X264, 30, "libx264", None),
    "h264_mp4": ("h264.mp4", X264, 30, "libx264", None),
    "mjpeg": ("mjpeg.mov", ["-c:v", "mjpeg", "-q:v", "3"], 20, "mjpeg", None),
    "prores": ("prores.mov", ["-c:v", "prores_ks"], 12, "prores_ks", None),
    # The first sample at 0.5 s: an empty edit before the track.
    "offset": ("offset.mp4", X264 + ["-output_ts_offset", "0.5"], 20, "libx264", None),
    # An empty edit of 33 ms: the first picture at 422 units of 1/12800 s, 32.97 ms,
    # between two whole milliseconds.
    "late": ("late.mp4", X264 + ["-output_ts_offset", "0.033008"], 20, "libx264", None),
    # 40 ms frames, then 100 ms frames.
    "vfr": ("vfr.mp4", VFR + X264, 20, "libx264", None),
    # The same times exactly, and a last frame of 40 ms after the 100 ms ones.
    "vfr_end": ("vfr_end.mp4", VFR + ["-enc_time_base", "1/1000"] + X264_NO_B, 20, "libx264",
                None),
    "ts600": ("ts600.mov", X264 + ["-video_track_timescale", "600"], 30, "libx264", None),
    "same_time": ("same_time.mp4", X264_NO_B, 21, "libx264", duplicate_last_time),
    "cut_last": ("cut_last.mp4", X264_NO_B, 21, "libx264", cut_last_sample),
}


# The test picture with a red box that moves 8 pixels a frame: no two frames alike.
MOVING_BOX = ("testsrc2=size=64x48:rate=25[a];color=red:size=8x8[b];"
              "[a][b]overlay=x='mod(n*8,56)':y='8*mod(floor(n/7),5)'[out0]")


def make_movie(path, *args, frames=30):
    ffmpeg("-f", "lavfi", "-i", MOVING_BOX, "-frames:v", frames, *args, path)
    return path


pytestmark = pytest.mark.usefixtures("movie_services")


@pytest.fixture(scope="module")
def movies(tmp_path_factory):
    folder = tmp_path_factory.mktemp("movies")
    made = {}
    for name, (file_name, args, frames, encoder, edit) in MOVIES.items():
        if has_encoder(encoder):
            made[name] = make_movie(str(folder / file_name), *args, frames=frames)
            if edit is not None:
                edit_video_samples(made[name], edit)
    return made


def movie(movies, name):
    if name not in movies:
        pytest.skip("ffmpeg lacks the encoder for %s" % name)
    return movies[name]


def probe(path, entries):
    """ffprobe's facts on the first video stream: {entry: text}."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          entries, "-of", "json", path], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


class Reference:
    """Every frame of a movie as PyAV decodes it, with its time in the reader's units."""

    def __init__(self, path, fmt="rgb24"):
        frames = []
        with av.open(path) as container:
            stream = container.streams.video[0]
            for packet in container.demux(stream):
                try:  # a packet that makes no picture (None at the end flushes)
                    decoded = packet.decode()
                except av.error.InvalidDataError:
                    continue
                frames += [(f.pts, f.to_ndarray(format=fmt)) for f in decoded]
            tb = stream.time_base
        self.pts = [p for p, _ in frames]
        self.images = [img.astype(np.int16) for _, img in frames]
        self.scale, self.num = tb.denominator, tb.numerator
        self.origin = min(0, self.pts[0])
        self.values = [(p - self.origin) * tb.numerator for p in self.pts]
        self.ticks_per_ms = self.scale * 0.001
        self.ms = [int(v * (1.0 / self.ticks_per_ms)) for v in self.values]

    def __len__(self):
        return len(self.pts)

    def walk(self, path):
        """(ms, index of the picture shown) of every frame: one frame per sample
        time (samples that share a time make one), and a sample that makes no
        picture shows the picture before it."""
        packets = probe(path, "packet=pts,flags")["packets"]
        times = sorted({int(p["pts"]) for p in packets if "D" not in p["flags"]})
        walk = []
        for t in times:
            index = max(i for i, pts in enumerate(self.pts) if pts <= t)
            walk.append((int((t - self.origin) * self.num * (1.0 / self.ticks_per_ms)), index))
        return walk

    def nearest(self, image):
        """Index of the reference frame closest to image."""
        errors = [np.abs(ref - image).mean() for ref in self.images]
        return int(np.argmin(errors)), min(errors)


def steps(step, reader, limit=1000):
    """Calls step(reader) until it answers 0 and yields after each success; a
    walk that does not end within limit steps fails the test."""
    for _ in range(limit):
        if not step(reader):
            return
        yield
    pytest.fail("%s did not reach the end within %d steps" % (step.__name__, limit))


def open_reader(path, *extra):
    reader = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(reader, path, *extra) == 1
    return reader


@pytest.fixture
def reader_of(movies):
    opened = []

    def make(name, *extra):
        reader = open_reader(movie(movies, name), *extra)
        opened.append(reader)
        return reader

    yield make
    for reader in opened:
        filmscan.DisposeQTMovieReader(reader)


def shown(reader, ref):
    """The index of the frame the reader shows; it must be clearly that frame."""
    image = pixels(filmscan.QTMovieReader_vimg_get(reader)).astype(np.int16)
    index, error = ref.nearest(image)
    assert error < 1.5, "frame differs from every decoded frame (mean error %.1f)" % error
    return index


@pytest.mark.parametrize("name", list(MOVIES))
def test_steps_visit_every_frame_both_ways(movies, reader_of, name):
    path = movie(movies, name)
    ref = Reference(path)
    walk = ref.walk(path)
    if name == "same_time":
        assert len(walk) == len(ref) == 20  # 21 samples, 20 times, 20 pictures
    if name == "cut_last":
        assert len(walk) == len(ref) + 1 == 21 and walk[-1][1] == 19
    reader = reader_of(name)
    assert filmscan.QTMovieReader_frames_get(reader) == len(walk) - 1
    assert filmscan.QTMovieReader_width_get(reader) == ref.images[0].shape[1]
    assert filmscan.QTMovieReader_height_get(reader) == ref.images[0].shape[0]

    seen = [(filmscan.QTMR_GetTime(reader), shown(reader, ref))]
    for _ in steps(filmscan.QTMR_next, reader):
        seen.append((filmscan.QTMR_GetTime(reader), shown(reader, ref)))
    assert seen == walk
    last = pixels(filmscan.QTMovieReader_vimg_get(reader)).copy()
    assert filmscan.QTMR_next(reader) == 0
    assert filmscan.QTMR_GetTime(reader) == walk[-1][0]
    assert np.array_equal(pixels(filmscan.QTMovieReader_vimg_get(reader)), last)

    back = [(filmscan.QTMR_GetTime(reader), shown(reader, ref))]
    for _ in steps(filmscan.QTMR_prev, reader):
        back.append((filmscan.QTMR_GetTime(reader), shown(reader, ref)))
    assert back == walk[::-1]
    assert filmscan.QTMR_prev(reader) == 0
    assert filmscan.QTMR_GetTime(reader) == walk[0][0]


@pytest.mark.parametrize("name", ["h264_mp4", "vfr"])
def test_goto_shows_the_same_bytes_as_stepping(movies, reader_of, name):
    stepper = reader_of(name)
    frames = [pixels(filmscan.QTMovieReader_vimg_get(stepper)).copy()]
    for _ in steps(filmscan.QTMR_next, stepper):
        frames.append(pixels(filmscan.QTMovieReader_vimg_get(stepper)).copy())
    times = Reference(movie(movies, name)).ms
    assert len(times) == len(frames)

    jumper = reader_of(name)
    image = filmscan.QTMovieReader_vimg_get(jumper)
    rng = np.random.default_rng(7)
    for i in list(rng.integers(0, len(frames), 25)) + [len(frames) - 1, 0, 5, 4, 3]:
        # A moment inside frame i, just after its start.
        assert filmscan.QTMR_goto(jumper, times[i] + 2) == 1
        assert np.array_equal(pixels(image), frames[i]), "frame %d" % i


def test_goto_wraps_and_truncates_at_time_scale_600(movies, reader_of):
    reader = reader_of("ts600")
    # 30 frames at 25 fps, 24 units each: 720 units, 1200 ms.
    assert filmscan.QTMovieReader_duration_get(reader) == 1200
    cases = [  # (goto ms, time shown in ms)
        (1, 0),        # 0.6 units truncate to time value 0
        (2, 1),        # value 1 reads back as 1.67 ms, truncated
        (500, 500),
        (1200, 1200),  # the end itself is not wrapped
        (1201, 0),     # past the end wraps to 1 ms, which is time value 0
        (2500, 100),
        (-250, 950),
        (-2650, 950),
        (-1200, 0),
        (-(2 ** 31), 351),     # wraps to 352 ms, value 211
        (2 ** 31 - 1, 846),    # wraps to 847 ms, value 508
    ]
    got = []
    for ms, _ in cases:
        assert filmscan.QTMR_goto(reader, ms) == 1
        got.append(filmscan.QTMR_GetTime(reader))
        assert filmscan.QTMovieReader_currentTime_get(reader) == got[-1]
    assert got == [shown for _, shown in cases]


def test_goto_shows_the_frame_at_that_time(movies, reader_of):
    ref = Reference(movie(movies, "ts600"))
    reader = reader_of("ts600")
    for ms in (0, 39, 40, 41, 999, 1199, 1200, -1):
        assert filmscan.QTMR_goto(reader, ms) == 1
        wrapped = ms % 1200 if ms != 1200 else 1200
        value = int(wrapped * (600 * 0.001))
        expected = max(i for i, v in enumerate(ref.values) if v <= value)
        assert shown(reader, ref) == expected, "goto %d" % ms


@pytest.mark.parametrize("name,first_ms", [("offset", 500), ("late", 32)])
def test_late_movie_starts_at_its_first_picture(movies, reader_of, name, first_ms):
    ref = Reference(movie(movies, name))
    assert ref.ms[0] == first_ms
    reader = reader_of(name)
    # Right after setup: the first picture, at its own time, and one step fewer
    # than pictures.
    assert filmscan.QTMR_GetTime(reader) == first_ms
    assert shown(reader, ref) == 0
    assert filmscan.QTMovieReader_frames_get(reader) == len(ref) - 1
    assert filmscan.QTMR_prev(reader) == 0
    # Before the first sample nothing of the track shows: black (in "late" 32 ms
    # is such a time).
    assert filmscan.QTMR_goto(reader, first_ms // 3) == 1
    assert not pixels(filmscan.QTMovieReader_vimg_get(reader)).any()
    assert filmscan.QTMR_next(reader) == 1
    assert filmscan.QTMR_GetTime(reader) == first_ms
    assert shown(reader, ref) == 0


def dump_lines(reader, capfd):
    """DumpMovieInterestingTimes of the reader's movie: (duration, scale, steps)
    with steps as (next, duration) pairs."""
    capfd.readouterr()
    filmscan.DumpMovieInterestingTimes(filmscan.QTMovieReader_qtMovie_get(reader))
    lines = capfd.readouterr().out.splitlines()
    duration = int(lines[0].rsplit(" ", 1)[1])
    scale = int(lines[1].rsplit(" ", 1)[1])
    steps = []
    for line in lines[2:]:
        head = line.split("\t")[0]            # "i->next (duration)"
        nxt, dur = head.split("->")[1].split(" ")
        steps.append((int(nxt), int(dur.strip("()"))))
    return duration, scale, steps


def track_end(path):
    """Where the movie's video track ends, as its own boxes state it, in the
    stream's time base (1 / the media's time scale)."""
    track = VideoTrack(path)
    tb = probe(path, "stream=time_base")["streams"][0]["time_base"]
    assert tb == "1/%d" % track.media_scale
    return track.end()


@pytest.mark.parametrize("name", list(MOVIES))
def test_duration_is_the_files(movies, reader_of, capfd, name):
    """The movie ends where its video track says (its edit list, else its track
    header, else its media header, read from the file's boxes), in time units
    and in truncated milliseconds."""
    path = movie(movies, name)
    facts = probe(path, "stream=start_pts,time_base")["streams"][0]
    num, den = map(int, facts["time_base"].split("/"))
    end_value = (track_end(path) - min(0, int(facts["start_pts"]))) * num
    reader = reader_of(name)
    duration, scale, _ = dump_lines(reader, capfd)
    assert duration * den == end_value * scale
    assert filmscan.QTMovieReader_duration_get(reader) == int(duration * (1.0 / (scale * 0.001)))


# name: (ffmpeg arguments after the source, frames, what the boxes state,
#        the end in milliseconds, whether ffprobe's stream start + duration agrees)
ENDS = {
    # B-frames in a time scale of 1000: the edit list starts at media time 80
    # and its segment, the track and the media say 1480; ffprobe counts 1360.
    "vfr_bframes": (VFR + X264 + ["-video_track_timescale", "1000"], 20, "edits", 1480, False),
    # A phone clip at 12 fps: its first picture at 1/12 s (no edit list), the
    # track 90000 / 90000 and the media 12 / 12: one second, not 1083 ms.
    "late_first_sample": (["-r", "12", "-c:v", "libx264", "-bf", "1", "-g", "12", "-pix_fmt", "yuv420p",
                           "-use_editlist", "0", "-video_track_timescale", "12",
                           "-movie_timescale", "90000"], 12, "track", 1000, False),
    # 29.97 fps: the track says 1602 ms (a movie time scale of 1000 rounds up),
    # where the samples end at 1601.6.
    "ntsc_track": (["-r", "30000/1001", "-use_editlist", "0"] + X264_NO_B, 48, "track", 1602, False),
    # Variable rate without B-frames: samples, track and ffprobe agree.
    "vfr_plain": (VFR + X264_NO_B + ["-use_editlist", "0"], 20, "track", 1480, True),
}


@pytest.mark.parametrize("name", list(ENDS))
def test_movie_ends_where_its_track_says(tmp_path, name):
    args, frames, stated, end_ms, ffprobe_agrees = ENDS[name]
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    path = make_movie(str(tmp_path / (name + ".mp4")), *args, frames=frames)
    track = VideoTrack(path)
    assert (stated == "edits") == bool(track.edits)
    end = track_end(path)
    assert end * 1000 // track.media_scale == end_ms
    facts = probe(path, "stream=start_pts,duration_ts")["streams"][0]
    assert (int(facts["start_pts"]) + int(facts["duration_ts"]) == end) == ffprobe_agrees
    reader = open_reader(path)
    try:
        assert filmscan.QTMovieReader_duration_get(reader) == end_ms
        # The last picture shows at the end (where it starts there, for no time).
        assert filmscan.QTMR_goto(reader, end_ms) == 1
        assert filmscan.QTMovieReader_frames_get(reader) == frames - 1
    finally:
        filmscan.DisposeQTMovieReader(reader)


@pytest.mark.parametrize("name", ["vfr_end", "h264_mov"])
def test_frame_durations_are_the_samples(movies, reader_of, capfd, name):
    """Each frame lasts as long as its sample does in the file, the last one
    until the track's end (40 ms after frames of 100 ms in vfr_end)."""
    path = movie(movies, name)
    packets = probe(path, "packet=pts,duration")["packets"]
    times = sorted(int(p["pts"]) for p in packets)
    expected = [b - a for a, b in zip(times, times[1:] + [track_end(path)])]
    if name == "vfr_end":
        assert expected[-2:] == [1600, 640]  # 100 ms, then 40 ms at 1/16000 s
        assert [int(p["duration"]) for p in packets] == expected
    reader = reader_of(name)
    _, _, steps = dump_lines(reader, capfd)
    # The dump starts on the first frame: its steps find frames 1 .. n-1, then none.
    assert steps == [(t - times[0], d) for t, d in zip(times[1:], expected[1:])] + [(-1, 0)]


FORMATS = [  # (format code, channels, channel sequence)
    (GRAY8, 1, "GRAY"),
    (RGB24, 3, "RGB"),
    (BGR24, 3, "BGR"),
    (RGBA32, 4, "RGBA"),
    (BGRA32, 4, "BGRA"),
    (3, 3, "BGR"),   # a bare channel count
    (4, 4, "BGRA"),
]


@pytest.mark.parametrize("code,channels,seq", FORMATS)
def test_formats_give_the_layout_of_their_names(movies, reader_of, code, channels, seq):
    path = movie(movies, "mjpeg")
    rgb = Reference(path).images[0]
    gray = Reference(path, "gray").images[0]
    reader = reader_of("mjpeg", code)
    image = filmscan.QTMovieReader_vimg_get(reader)
    assert pixelcore.VelImage_nChannels_get(image) == channels
    assert pixelcore.VelImage_channelSeq_get(image) == seq
    assert pixelcore.VelImage_origin_get(image) == 0
    got = pixels(image).astype(np.int16)
    if channels == 1:
        assert np.abs(got[:, :, 0] - gray).mean() < 2.0
        return
    order = [0, 1, 2] if seq.startswith("R") else [2, 1, 0]
    colour = got[:, :, order]
    assert np.abs(colour - rgb).mean() < 2.0
    # The swapped order would be far off: the test picture is colourful.
    assert np.abs(colour[:, :, ::-1] - rgb).mean() > 10.0
    if channels == 4:
        assert (got[:, :, 3] == 255).all()


def test_setup_failures_print_and_answer_0(movies, tmp_path, capfd):
    text = tmp_path / "notes.txt"
    text.write_text("not a movie\n" * 50)
    empty = tmp_path / "empty.mov"
    empty.write_bytes(b"")
    truncated = tmp_path / "truncated.mp4"
    data = open(movie(movies, "h264_mp4"), "rb").read()
    truncated.write_bytes(data[:200])
    garbage = tmp_path / "garbage.mov"
    garbage.write_bytes(bytes(range(256)) * 40)
    silent = tmp_path / "silent.mp4"
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", str(silent))
    deep = tmp_path
    while len(str(deep)) < 600:
        deep = deep / ("d" * 60)
    deep.mkdir(parents=True)
    long_path = deep / "h264.mp4"
    long_path.write_bytes(data)
    fifo = tmp_path / "pipe.mov"  # no writer: opening it must not wait
    os.mkfifo(fifo)

    for path in [text, empty, truncated, garbage, silent, tmp_path, tmp_path / "missing.mov",
                 long_path, fifo]:
        capfd.readouterr()
        reader = filmscan.new_QTMovieReader()
        assert filmscan.SetupQTMovieReader(reader, str(path)) == 0, path
        assert capfd.readouterr().out == "Cannot open %s\n" % path


def test_two_channels_print_invalid_number(movies, capfd):
    reader = filmscan.new_QTMovieReader()
    capfd.readouterr()
    assert filmscan.SetupQTMovieReader(reader, movie(movies, "mjpeg"), 2) == 0
    assert capfd.readouterr().out == "Invalid Number of channels\n"


@pytest.mark.parametrize("code", [0, -5, 1 << 30])
def test_formats_the_core_cannot_hold_fail(movies, code):
    reader = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(reader, movie(movies, "mjpeg"), code) == 0


def test_read_only_file_opens(movies, tmp_path):
    path = tmp_path / "readonly.mov"
    path.write_bytes(open(movie(movies, "mjpeg"), "rb").read())
    path.chmod(stat.S_IRUSR)
    reader = open_reader(str(path))
    assert filmscan.QTMovieReader_frames_get(reader) == 19
    filmscan.DisposeQTMovieReader(reader)


def test_path_forms(movies, tmp_path):
    path = movie(movies, "mjpeg")
    for form in (path, os.fsencode(path), tmp_path.__class__(path)):
        reader = open_reader(form)
        filmscan.DisposeQTMovieReader(reader)
    reader = filmscan.new_QTMovieReader()
    with pytest.raises(ValueError):
        filmscan.SetupQTMovieReader(reader, path + "\0x")
    filmscan.delete_QTMovieReader(reader)


def test_count_frames_argument(movies, reader_of):
    assert filmscan.QTMovieReader_frames_get(reader_of("mjpeg", RGB24, 0)) == -1
    assert filmscan.QTMovieReader_frames_get(reader_of("mjpeg", RGB24, False)) == -1
    assert filmscan.QTMovieReader_frames_get(reader_of("mjpeg", RGB24, 7)) == 19
    for bad in (None, "yes", 1.0):
        reader = filmscan.new_QTMovieReader()
        with pytest.raises(TypeError):
            filmscan.SetupQTMovieReader(reader, movie(movies, "mjpeg"), RGB24, bad)
        # Nothing was opened: the record is still unset and may be deleted.
        assert filmscan.QTMR_goto(reader, 0) == 0
        filmscan.delete_QTMovieReader(reader)


def test_handles(movies, reader_of):
    reader = reader_of("mjpeg")
    assert reader.startswith("_") and reader.endswith("_p_QTMovieReader")
    image = filmscan.QTMovieReader_vimg_get(reader)
    assert image.endswith("_p_VelImage")
    assert filmscan.QTMovieReader_vimg_get(reader) == image
    cell1 = filmscan.QTMovieReader_qtMovie_get(reader)
    cell2 = filmscan.QTMovieReader_qtMovie_get(reader)
    assert cell1 != cell2 and cell1.endswith("_p_Movie")
    assert filmscan.GetMovieFrameCount(cell1) == filmscan.QTMovieReader_frames_get(reader)
    assert filmscan.GetMovieFrameCount(cell2) == 19

    getters = [filmscan.QTMovieReader_width_get, filmscan.QTMR_next, filmscan.QTMR_GetTime,
               filmscan.QTMovieReader_vimg_get, filmscan.QTMovieReader_qtMovie_get,
               lambda r: filmscan.QTMR_goto(r, 0),
               lambda r: filmscan.SetupQTMovieReader(r, movie(movies, "mjpeg"))]
    for bad in (None, "NULL", cell1, image):
        for call in getters:
            with pytest.raises(TypeError, match="Type error. Expected _p_QTMovieReader"):
                call(bad)
    for bad in (None, "NULL", reader):
        with pytest.raises(TypeError, match="Type error. Expected _p_Movie"):
            filmscan.GetMovieFrameCount(bad)
        with pytest.raises(TypeError, match="Type error. Expected _p_Movie"):
            filmscan.DumpMovieInterestingTimes(bad)
    assert filmscan.DisposeQTMovieReader(None) is None
    assert filmscan.delete_QTMovieReader("NULL") is None
    with pytest.raises(TypeError):
        filmscan.DoQTInit(1)


def test_unset_record_answers_without_a_movie():
    reader = filmscan.new_QTMovieReader()
    assert filmscan.QTMovieReader_vimg_get(reader) is None
    assert filmscan.QTMR_goto(reader, 10) == 0
    assert filmscan.QTMR_next(reader) == 0
    assert filmscan.QTMR_GetTime(reader) == 0
    assert filmscan.GetMovieFrameCount(filmscan.QTMovieReader_qtMovie_get(reader)) == 0
    filmscan.delete_QTMovieReader(reader)


def test_movie_cell_of_a_disposed_reader_stops_working(movies):
    reader = open_reader(movie(movies, "mjpeg"))
    cell = filmscan.QTMovieReader_qtMovie_get(reader)
    filmscan.DisposeQTMovieReader(reader)
    for fn in (filmscan.GetMovieFrameCount, filmscan.DumpMovieInterestingTimes):
        with pytest.raises(TypeError, match="Expected _p_Movie: no live Movie"):
            fn(cell)


def test_dump_prints_the_frame_steps(tmp_path, capfd):
    path = make_movie(str(tmp_path / "three.mov"), "-c:v", "mjpeg", "-video_track_timescale", "600",
                      frames=3)
    reader = open_reader(path)
    cell = filmscan.QTMovieReader_qtMovie_get(reader)
    capfd.readouterr()
    filmscan.DumpMovieInterestingTimes(cell)
    assert capfd.readouterr().out == (
        "Movie duration in time units: 72\n"
        "Movie time scale: 600\n"
        "0->24 (24)\t\t24\n"
        "1->48 (24)\t\t24\n"
        "2->-1 (0)\t\t-49\n")
    # The dump moves nothing; at the last frame it prints one step line.
    assert filmscan.QTMR_GetTime(reader) == 0
    assert len(list(steps(filmscan.QTMR_next, reader))) == 2
    assert filmscan.GetMovieFrameCount(cell) == 0
    capfd.readouterr()
    filmscan.DumpMovieInterestingTimes(cell)
    assert capfd.readouterr().out == (
        "Movie duration in time units: 72\nMovie time scale: 600\n0->-1 (0)\t\t-49\n")
    filmscan.DisposeQTMovieReader(reader)


def test_frame_image_saves_upright(movies, reader_of, tmp_path):
    pixelfile = pytest.importorskip("pixelfile")
    from PIL import Image
    reader = reader_of("mjpeg", BGR24)
    filmscan.QTMR_goto(reader, 400)
    image = filmscan.QTMovieReader_vimg_get(reader)
    target = str(tmp_path / "frame.png")
    assert pixelfile.SaveVelImage(target, image) == 1
    saved = np.asarray(Image.open(target).convert("RGB"))
    assert np.array_equal(saved, pixels(image)[:, :, ::-1])


def test_damaged_movies_step_to_their_end(tmp_path):
    whole = str(tmp_path / "whole.mov")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", 30, *X264,
           "-movflags", "+faststart", whole)
    data = open(whole, "rb").read()
    truncated = tmp_path / "truncated.mov"
    truncated.write_bytes(data[:len(data) // 2])
    scribbled = bytearray(data)
    scribbled[len(data) // 2::97] = bytes(range(len(scribbled[len(data) // 2::97])))
    corrupt = tmp_path / "corrupt.mov"
    corrupt.write_bytes(bytes(scribbled))

    for path in (truncated, corrupt):
        reader = open_reader(str(path))
        frames = filmscan.QTMovieReader_frames_get(reader)
        assert 0 < frames <= 29
        assert len(list(steps(filmscan.QTMR_next, reader))) == frames
        assert len(list(steps(filmscan.QTMR_prev, reader))) == frames
        for ms in (0, 333, -1, 10 ** 9, -(10 ** 9)):
            assert filmscan.QTMR_goto(reader, ms) in (0, 1)
        filmscan.DisposeQTMovieReader(reader)


def test_movie_shorter_than_a_millisecond_shows_time_0(tmp_path):
    # One frame of 45 units at time scale 90000, the movie's too: half a millisecond.
    path = str(tmp_path / "short.mov")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=2000", "-frames:v", 1, "-c:v", "mjpeg",
           "-video_track_timescale", "90000", "-movie_timescale", "90000", path)
    reader = open_reader(path)
    assert filmscan.QTMovieReader_duration_get(reader) == 0
    assert filmscan.QTMovieReader_frames_get(reader) == 0
    for ms in (0, 5, -3, -(2 ** 31), 2 ** 31 - 1):
        assert filmscan.QTMR_goto(reader, ms) == 1
        assert filmscan.QTMR_GetTime(reader) == 0
    assert filmscan.QTMR_next(reader) == 0
    assert filmscan.QTMR_prev(reader) == 0
    filmscan.DisposeQTMovieReader(reader)
