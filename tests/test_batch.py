"""The batch command as a user runs it, over a folder of clips made by ffmpeg: every job
on a local cluster compared with the same work done in this process, a real
scheduler and two workers on 127.0.0.1 with one worker killed midway, reruns,
Ctrl-C, bad inputs and usage errors."""
import html.parser
import json
import os
import shlex
import shutil
import signal
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np
import pytest

from conftest import MODULE_DIR, ROOT
from media_tools import has_encoder, make_clip, pixels

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("distributed")
pytest.importorskip("tqdm")
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:tornado")

import vidreel  # noqa: E402
from velimage.batch import running  # noqa: E402
from velimage.batch.inputs import LISTED_FOLDER, InputError, find_videos  # noqa: E402
from velimage.batch.options import IMAGE_FORMATS  # noqa: E402
from velimage._sheet import contact_sheet  # noqa: E402

FRAMES = 24
# (path in the folder, ffmpeg arguments, frame rate): videos every job must do.
GOOD = [
    ("mpeg4.avi", ["-c:v", "mpeg4", "-g", "12", "-bf", "2"], 25),
    ("mjpeg.avi", ["-c:v", "mjpeg", "-q:v", "3"], 25),
    ("h264.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3"], "30000/1001"),
    ("sub/deeper/ffv1.mov", ["-c:v", "ffv1"], 15),
]
# Bad files and the words one of which their reason must hold.
BAD = {"truncated.mp4": ("truncated",), "notes.avi": ("not a video",)}
# A video cut short that still opens: done with the frames there, and its line says so.
CUT = "cut_short.mp4"


def run_batch(*args, timeout=180, stderr=subprocess.PIPE, **popen):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", "velimage", "batch", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=stderr, text=True, env=env,
                          timeout=timeout, **popen)


def start_batch(*args):
    """The batch in its own session, as a terminal's foreground job would be."""
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.Popen([sys.executable, "-m", "velimage", "batch", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)


def manifest(out):
    with open(os.path.join(out, "manifest.jsonl")) as f:
        return {line["input"]: line for line in map(json.loads, f)}


def leftovers(out):
    return [os.path.join(r, f) for r, _, fs in os.walk(out) for f in fs if ".partial" in f]


def bgr_frames(path):
    """Every frame as this process reads it with vidreel: the single-process result."""
    vidreel.AVIFileInit()
    r = vidreel.new_CAVIFileReader(str(path))
    try:
        frames = vidreel.CAVIFileReader_Frames(r)
        return [pixels(vidreel.CAVIFileReader_GetFrameN(r, n)) for n in range(frames)]
    finally:
        vidreel.delete_CAVIFileReader(r)


def picture(path):
    """A saved picture as BGR rows, read by Pillow."""
    return np.asarray(Image.open(path).convert("RGB"))[..., ::-1]


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clips")
    for name, args, rate in GOOD:
        if "libx264" in args and not has_encoder("libx264"):
            continue
        os.makedirs(os.path.dirname(folder / name), exist_ok=True)
        make_clip(folder / name, *args, size="64x48", rate=rate, frames=FRAMES)
    # Cut before its index (written at the end), as a copy or download stopped midway.
    whole = make_clip(folder / "whole.mp4", "-c:v", "mpeg4", size="64x48", frames=FRAMES)
    with open(whole, "rb") as f:
        data = f.read()
    (folder / "truncated.mp4").write_bytes(data[:len(data) * 6 // 10])
    os.remove(whole)
    whole = make_clip(folder / "whole.mp4", "-c:v", "mpeg4", "-movflags", "+faststart",
                      size="64x48", frames=FRAMES)
    with open(whole, "rb") as f:
        data = f.read()
    (folder / CUT).write_bytes(data[:len(data) * 6 // 10])
    os.remove(whole)
    (folder / "notes.avi").write_text("a text file with a video's name\n")
    (folder / "readme.txt").write_text("not a video name: never picked up from a folder\n")
    return folder


def frames_in(path):
    """The frames a good video holds: all it was made with, or those the cut one keeps."""
    return len(bgr_frames(path)) if os.path.basename(path) == CUT else FRAMES


def good_videos(clips):
    return sorted(str(p) for p in clips.rglob("*") if p.is_file() and p.name not in BAD
                  and p.suffix != ".txt")


def check_lines(clips, out, done_status="done"):
    """Every video has its line: the good ones done with outputs that exist, the bad ones
    failed with a reason; nothing is left half-written."""
    lines = manifest(out)
    good = good_videos(clips)
    assert sorted(lines) == sorted(good + [str(clips / b) for b in BAD])
    for path in good:
        line = lines[path]
        assert line["status"] == done_status, line
        assert line["reason"] is None
        if os.path.basename(path) == CUT:
            there = frames_in(path)
            assert 0 < there < FRAMES
            assert line["warning"] == "%s is truncated: frames from %d on are missing" % (path, there)
        else:
            assert line["warning"] is None, line
        for rel in line["outputs"]:
            assert os.path.isfile(os.path.join(out, rel)), rel
    for name, words in BAD.items():
        line = lines[str(clips / name)]
        assert line["status"] == "failed" and line["outputs"] == []
        assert any(w in line["reason"] for w in words), line["reason"]
    assert leftovers(out) == []
    return lines


def test_frames_on_a_local_cluster_match_a_single_process_read_and_reruns_skip(clips, tmp_path):
    out = tmp_path / "out"
    res = run_batch("frames", clips, "--out", out, "--every", 5, "--split", 8, "--workers", 2)
    assert res.returncode == 1, res.stderr  # the two bad files
    lines = check_lines(clips, out)
    for path in good_videos(clips):
        ref = bgr_frames(path)
        line = lines[path]
        expected = list(range(0, len(ref), 5))
        assert line["frames"] == len(expected)
        assert line["outputs"] == sorted(line["outputs"]), "names sort in frame order"
        got = [int(os.path.basename(p)[6:-4]) for p in line["outputs"]]
        assert got == expected
        for n, rel in zip(expected, line["outputs"]):
            assert np.array_equal(picture(out / rel), ref[n]), "%s frame %d" % (path, n)
    # Without a terminal: one line per video, then the summary; a warning on its line.
    shown = res.stdout.splitlines()
    assert len(shown) == len(lines) + 1
    for path, line in lines.items():
        [said] = [s for s in shown
                  if s.split()[1:2] == [path] or s.startswith("failed   %s:" % path)]
        assert ("; warning: %s" % line["warning"] in said) == (line["warning"] is not None), said
    assert shown[-1].startswith("frames: %d done, 0 skipped, 2 failed" % (len(lines) - 2))

    stamps = {p: os.stat(out / p).st_mtime_ns for line in lines.values() for p in line["outputs"]}
    again = run_batch("frames", clips, "--out", out, "--every", 5, "--split", 8, "--workers", 2)
    assert again.returncode == 1
    check_lines(clips, out, done_status="skipped")
    assert {p: os.stat(out / p).st_mtime_ns for p in stamps} == stamps
    assert "0 done, %d skipped, 2 failed" % (len(lines) - 2) in again.stdout

    other = run_batch("frames", clips, "--out", out, "--every", 6, "--workers", 2)
    assert "%d done, 0 skipped" % (len(lines) - 2) in other.stdout, "other options redo"
    forced = run_batch("frames", clips, "--out", out, "--every", 6, "--force", "--workers", 2)
    assert "%d done, 0 skipped" % (len(lines) - 2) in forced.stdout


def test_a_progress_bar_on_a_terminal(clips, tmp_path):
    import pty
    master, slave = pty.openpty()
    try:
        res = run_batch("thumbs", clips / "mpeg4.avi", clips / "notes.avi", "--out", tmp_path,
                        "--workers", 1, stderr=slave)
        os.close(slave)
        slave = None
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's far end is closed: all read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    bar = shown.decode(errors="replace")
    assert "2/2" in bar and "video" in bar and "frames/s" in bar, bar
    assert "failed  %s: not a video" % (clips / "notes.avi") in bar
    assert res.stdout.splitlines() == [res.stdout.splitlines()[-1]], "only the summary on stdout"
    assert res.stdout.startswith("thumbs: 1 done, 0 skipped, 1 failed")


def test_frames_by_time_and_number(clips, tmp_path):
    out = tmp_path / "out"
    run_batch("frames", clips / "mpeg4.avi", clips / "h264.mp4", "--out", out,
              "--at", "0.3,0.7s,100", "--format", "jpg", "--workers", 2)
    run_batch("frames", clips / "mpeg4.avi", "--out", tmp_path / "n", "--frames", "0,7,-1",
              "--workers", 2)
    lines = manifest(out)
    assert lines[str(clips / "mpeg4.avi")]["outputs"] == [
        "mpeg4/frame_000007.jpg", "mpeg4/frame_000017.jpg"]  # 100 s is past the end
    if str(clips / "h264.mp4") in lines:  # at 30000/1001 fps, time t shows frame trunc(t * fps)
        outs = lines[str(clips / "h264.mp4")]["outputs"]
        assert outs == ["h264/frame_%06d.jpg" % int(Fraction(t) * Fraction(30000, 1001))
                        for t in ("0.3", "0.7")]
    assert manifest(tmp_path / "n")[str(clips / "mpeg4.avi")]["outputs"] == [
        "mpeg4/frame_000000.png", "mpeg4/frame_000007.png", "mpeg4/frame_000023.png"]


def test_times_pick_the_frame_showing_then_in_a_variable_rate_video(tmp_path):
    """Frames 0.04 s apart at first, 0.28 s at the end: a time's frame is the last whose
    presentation time (ffprobe -show_frames) is at or before it, not time x stated rate."""
    clip = make_clip(tmp_path / "vfr.mp4", "-vf", "setpts='(N+N*N/8)/25/TB'", "-fps_mode", "vfr",
                     "-c:v", "mpeg4", "-g", "12", frames=24)
    starts = [start for start, _ in frame_times(clip)]
    end = shown_until(clip)

    def showing(t):
        return max(n for n, start in enumerate(starts) if start <= t)
    times = ["0.1", "1", "1.2", "2.5", "3.559", "3.56", "3.6", "10"]  # 3.6 s is the end
    run_batch("frames", clip, "--out", tmp_path / "f", "--at", ",".join(times), "--workers", 1)
    line = manifest(tmp_path / "f")[str(clip)]
    expected = sorted({showing(Fraction(t)) for t in times if Fraction(t) < end})
    assert expected != sorted({int(Fraction(t) * Fraction(20, 3)) for t in times[:5]})
    assert line["outputs"] == ["vfr/frame_%06d.png" % n for n in expected]
    assert line["video"]["duration"] == pytest.approx(float(end))
    run_batch("thumbs", clip, "--out", tmp_path / "t", "--at", "60%", "--format", "png",
              "--workers", 1)
    thumb = picture(tmp_path / "t" / "vfr.png")
    assert np.array_equal(thumb, bgr_frames(clip)[showing(end * Fraction(6, 10))])


def test_thumbs_on_the_default_cluster(clips, tmp_path):
    out = tmp_path / "out"
    res = run_batch("thumbs", clips, "--out", out, "--size", "32x32", "--format", "png")
    assert res.returncode == 1, res.stderr
    lines = check_lines(clips, out)
    for path in good_videos(clips):
        frame = bgr_frames(path)[FRAMES // 10]  # 10% of the length
        thumb = picture(out / lines[path]["outputs"][0])
        assert thumb.shape == (24, 32, 3)  # 64 x 48 fitted into 32 x 32
        box = np.asarray(Image.fromarray(frame[..., ::-1]).resize((32, 24), Image.BOX))
        assert np.abs(thumb.astype(int) - box[..., ::-1]).max() <= 1


def test_sheets_match_the_package_function_run_here(clips, tmp_path):
    out = tmp_path / "out"
    res = run_batch("sheet", clips, "--out", out, "--rows", 2, "--columns", 3, "--workers", 2)
    assert res.returncode == 1, res.stderr
    lines = check_lines(clips, out)
    vidreel.AVIFileInit()
    for path in good_videos(clips):
        r = vidreel.new_CAVIFileReader(path)
        try:
            contact_sheet(r, str(tmp_path / "ref.png"), columns=3, rows=2)
        finally:
            vidreel.delete_CAVIFileReader(r)
        assert lines[path]["frames"] == 6
        assert np.array_equal(picture(out / lines[path]["outputs"][0]), picture(tmp_path / "ref.png"))


def ffprobe(path, *entries):
    res = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", "stream=" + ",".join(entries), "-of", "json", str(path)],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)["streams"][0]


def frame_times(path):
    """Each frame's (start or None, length) in seconds, as ffprobe -show_frames gives them
    (an AVI's last frame after B-frames has no time of its own)."""
    res = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "json",
                          str(path)],
                         capture_output=True, text=True, check=True)
    frames = json.loads(res.stdout)["frames"]
    return [(Fraction(f["best_effort_timestamp_time"]) if "best_effort_timestamp_time" in f
             else None, Fraction(f["pkt_duration_time"])) for f in frames]


def shown_until(path):
    """Seconds from the first frame's start to the end of the last: their lengths summed."""
    return sum(length for _, length in frame_times(path))


def test_transcode_keeps_every_frame_and_the_exact_rate(clips, tmp_path):
    out = tmp_path / "out"
    res = run_batch("transcode", clips, "--out", out, "--fourcc", "FFV1", "--workers", 2)
    assert res.returncode == 1, res.stderr
    lines = check_lines(clips, out)
    for path in good_videos(clips):
        avi = out / lines[path]["outputs"][0]
        assert avi.suffix == ".avi"
        assert ffprobe(avi, "r_frame_rate")["r_frame_rate"] == ffprobe(path, "r_frame_rate")["r_frame_rate"]
        got, ref = bgr_frames(avi), bgr_frames(path)
        assert len(got) == len(ref) == frames_in(path)
        assert all(np.array_equal(a, b) for a, b in zip(got, ref)), "FFV1 is lossless"


def stream_header_rate(path):
    """dwRate / dwScale of an AVI file's first stream header, read from its bytes."""
    data = path.read_bytes()
    at = data.index(b"strh") + 8
    scale, rate = struct.unpack_from("<II", data, at + 20)
    return Fraction(rate, scale)


def test_transcode_keeps_odd_rates_and_held_frames(tmp_path):
    """Rates a float would round (2997/125 to 24000/1001, 1000000/66667 to 15), and an AVI
    with empty index slots (a frame held while the source had none): every position is
    kept at the exact rate, showing what the source shows there."""
    src = tmp_path / "src"
    src.mkdir()
    make_clip(src / "ntsc_like.avi", "-c:v", "mjpeg", rate="2997/125", frames=12)
    make_clip(src / "almost15.avi", "-c:v", "ffv1", rate="1000000/66667", frames=12)
    make_clip(src / "held.avi", "-vf", "select='not(between(n,5,8))'", "-fps_mode", "passthrough",
              "-c:v", "mjpeg", frames=20)
    out = tmp_path / "out"
    res = run_batch("transcode", src, "--out", out, "--fourcc", "FFV1", "--workers", 2)
    assert res.returncode == 0, res.stderr
    for name in ("ntsc_like", "almost15", "held"):
        source, made = src / (name + ".avi"), out / (name + ".avi")
        assert stream_header_rate(made) == stream_header_rate(source)
        assert Fraction(ffprobe(made, "avg_frame_rate")["avg_frame_rate"]) == \
            stream_header_rate(source)
        ref = bgr_frames(source)
        slots = int(ffprobe(source, "nb_frames")["nb_frames"])
        assert len(ref) == slots and int(ffprobe(made, "nb_read_frames")["nb_read_frames"]) == slots
        got = bgr_frames(made)
        assert len(got) == slots and all(np.array_equal(a, b) for a, b in zip(got, ref)), name
    held = int(ffprobe(src / "held.avi", "nb_read_frames")["nb_read_frames"])
    assert held < len(bgr_frames(src / "held.avi")), "the fixture has held frames"


def test_every_format_the_help_names_is_written():
    """The --format help of each picture job names the formats of the one table, and each
    of them is saved as a picture another reader opens."""
    from velimage.batch.video import save_picture
    formats = list(dict.fromkeys(IMAGE_FORMATS.values()))
    for job in ("frames", "thumbs", "sheet"):
        res = run_batch(job, "--help", timeout=60)
        text = " ".join(res.stdout.split())
        assert res.returncode == 0
        listed = text[text.rindex("--format FORMAT") + len("--format FORMAT"):]  # its help
        listed = listed.split("--", 1)[0]
        for fmt in formats:
            assert re.search(r"\b%s\b" % fmt, listed), (job, fmt, listed)
    frame = np.zeros((6, 5, 3), np.uint8)
    frame[1:5, 1] = (0, 0, 255)  # a red "F" on black, as BGR
    frame[1, 1:4] = frame[3, 1:3] = (0, 0, 255)
    with tempfile.TemporaryDirectory() as folder:
        for fmt in formats:
            path = os.path.join(folder, "f." + fmt)
            save_picture(path, frame)
            got = picture(path)
            assert got.shape == frame.shape, fmt
            if fmt not in ("jpg", "webp"):  # lossless
                assert np.array_equal(got, frame), fmt


def test_transcode_quality_reaches_the_compressor(clips, tmp_path):
    """--quality is the package's 0..100: the files equal the ones VideoWriter makes in
    this process at that quality, and are smaller than at the default."""
    from velimage.batch.video import Video, avi_writer
    videos = [str(clips / "mpeg4.avi"), str(clips / "mjpeg.avi")]
    out = tmp_path / "out"
    res = run_batch("transcode", *videos, "--out", out, "--fourcc", "MJPG", "--quality", 20,
                    "--workers", 2)
    assert res.returncode == 0, res.stderr
    lines = manifest(out)
    for path in videos:
        assert lines[path]["options"] == {"fourcc": "MJPG", "quality": 20}
        made = {}
        for quality in (20, None):
            made[quality] = tmp_path / ("ref%s.avi" % quality)
            with Video(path) as video, avi_writer(str(made[quality]), video, "MJPG",
                                                  quality) as writer:
                for n in range(video.frames):
                    writer.write(video.read(n))
        got = (out / lines[path]["outputs"][0]).read_bytes()
        assert got == made[20].read_bytes()
        assert len(got) < made[None].stat().st_size


def test_probe_agrees_with_ffprobe(clips, tmp_path):
    out = tmp_path / "out"
    res = run_batch("probe", clips, "--out", out, "--verify", "--split", 10, "--workers", 2)
    assert res.returncode == 1, res.stderr
    check_lines(clips, out)
    with open(out / "probe.jsonl") as f:
        rows = {row["path"]: row for row in map(json.loads, f)}
    import csv
    with open(out / "probe.csv") as f:
        table = {r["path"]: r for r in csv.DictReader(f)}
    assert sorted(table) == sorted(rows)
    lines = manifest(out)
    for path in rows:  # the truncated file's warning, in both tables
        assert rows[path]["warning"] == lines[path]["warning"]
        assert table[path]["warning"] == (lines[path]["warning"] or "")
    assert rows[str(clips / CUT)]["warning"]
    for path in good_videos(clips):
        row, ref = rows[path], ffprobe(path, "width", "height", "nb_read_frames", "r_frame_rate",
                                       "codec_tag_string")
        assert (row["width"], row["height"], row["frames"]) == (ref["width"], ref["height"],
                                                                int(ref["nb_read_frames"]))
        assert Fraction(row["fps"]) == Fraction(ref["r_frame_rate"])
        # To the end of the last frame there, by ffprobe's frame times (within the
        # millisecond a container may round the last frame's length to).
        assert row["duration"] == pytest.approx(float(shown_until(path)), abs=1e-3)
        assert row["decodes"] is True
        if ref["codec_tag_string"] not in ("[0][0][0][0]",):
            assert row["codec"] == ref["codec_tag_string"]
    assert {rows[p]["container"] for p in rows} <= {"avi", "mp4", "mov"}


# --- a real scheduler and workers -----------------------------------------------------

def documented_cluster_commands():
    """The three commands of the cluster section of docs/batch.md: scheduler, worker, batch."""
    with open(os.path.join(ROOT, "docs", "batch.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("**On a cluster.**"):]
    block = section[section.index("```sh\n") + 6:]
    lines = [line for line in block[:block.index("```")].splitlines()
             if line.strip() and not line.startswith("#")]
    assert len(lines) == 3, lines
    return [shlex.split(line) for line in lines]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_here(argv, port):
    """A documented command run on this machine only: its environment settings apart, the
    example address becomes 127.0.0.1 on a free port, python3 this interpreter, and
    a worker command gets two processes and listens on 127.0.0.1 only."""
    env = {}
    while "=" in argv[0]:
        name, value = argv.pop(0).split("=", 1)
        env[name] = value
    argv = [sys.executable if a == "python3" else
            a.replace("10.0.0.5", "127.0.0.1").replace("8786", str(port)) for a in argv]
    if "distributed.cli.dask_worker" in argv:
        argv[argv.index("--nworkers") + 1] = "2"
        argv += ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    elif "distributed.cli.dask_scheduler" in argv:
        argv += ["--dashboard-address", "127.0.0.1:0"]
    return env, argv


def wait_for_first_video(out):
    """Waits (up to 30 s) until the running batch's manifest holds its first line."""
    stream = out / "manifest.jsonl.partial"
    for _ in range(600):
        if stream.exists() and stream.read_text().count("\n") >= 1:
            break
        time.sleep(0.05)


def stop(proc):
    """End a process we started, with its whole session, waiting a bounded time."""
    if proc.poll() is None:
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


class Cluster:
    """A scheduler and workers started by the documented commands, on 127.0.0.1."""

    def __init__(self, workers_env):
        self.port = free_port()
        self.address = "tcp://127.0.0.1:%d" % self.port
        self.procs = []
        scheduler, worker, self.batch = documented_cluster_commands()
        self.start(scheduler, dict(os.environ, PYTHONPATH=MODULE_DIR))
        self.start(worker, workers_env)
        self.batch_env, self.batch = as_here(self.batch, self.port)

    def start(self, argv, env):
        extra, argv = as_here(list(argv), self.port)
        # Run from / so that the source tree is no package the workers import by chance.
        self.procs.append(subprocess.Popen(argv, env=dict(env, **extra), cwd="/",
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))

    def wait_for_workers(self, n=2):
        from distributed import Client
        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(n, timeout=60)
            return client.run(os.getpid)  # address -> the worker's process id

    def run_batch(self, job, inputs, out, *options, timeout=180):
        """The documented batch command, with this job, inputs and output folder."""
        argv = list(self.batch)
        at = argv.index("batch")
        argv[at + 1:at + 3] = [job, *map(str, inputs)]
        argv[argv.index("--out") + 1] = str(out)
        env = dict(os.environ, PYTHONPATH=MODULE_DIR, **self.batch_env)
        return subprocess.run(argv + list(map(str, options)), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=timeout)

    def close(self):
        for proc in reversed(self.procs):
            stop(proc)


@pytest.fixture(scope="module")
def documented_cluster():
    """Two workers that see the package (PYTHONPATH stands for a virtual environment's
    Python), kept for the module's tests; a killed worker is restarted by its nanny."""
    cluster = Cluster(dict(os.environ, PYTHONPATH=MODULE_DIR))
    try:
        cluster.wait_for_workers(2)
        yield cluster
    finally:
        cluster.close()


def test_a_cluster_started_as_documented_gives_the_local_outputs(clips, tmp_path,
                                                                      documented_cluster):
    """Every 5th frame: local workers jump to each, the cluster's read on through the
    frames between (their memory is not the batch's to keep); the files are the same."""
    here, there = tmp_path / "here", tmp_path / "there"
    res = run_batch("frames", clips, "--out", here, "--every", 5, "--workers", 2)
    assert res.returncode == 1, res.stderr  # the two bad files
    res = documented_cluster.run_batch("frames", [clips], there, "--every", 5)
    assert res.returncode == 1, res.stderr
    local, remote = check_lines(clips, here), check_lines(clips, there)
    for path, line in local.items():
        assert remote[path]["status"] == line["status"]
        assert remote[path]["outputs"] == line["outputs"]
        for rel in line["outputs"]:
            assert (here / rel).read_bytes() == (there / rel).read_bytes(), rel


def test_workers_that_cannot_import_the_package_stop_the_batch_at_start(clips, tmp_path):
    """Debian's dask worker without the package: one error naming the worker, no lines."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    cluster = Cluster(env)
    try:
        workers = cluster.wait_for_workers(2)
        res = cluster.run_batch("thumbs", [clips], tmp_path / "out", timeout=120)
    finally:
        cluster.close()
    assert res.returncode == 2, res.stdout + res.stderr
    error = res.stderr.strip().splitlines()
    assert len(error) == 1 and error[0].startswith("velimage batch: worker "), res.stderr
    for address in workers:
        assert "worker %s cannot import velimage (ModuleNotFoundError: No module named " \
               "'velimage')" % address in error[0]
    assert "distributed.cli.dask_worker" in error[0]
    assert not (tmp_path / "out" / "manifest.jsonl").exists()


def test_a_worker_killed_midway_is_retried_and_the_retry_shown(tmp_path, documented_cluster):
    folder = tmp_path / "work"
    folder.mkdir()
    for i in range(8):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=100)
    out = tmp_path / "out"
    workers = documented_cluster.wait_for_workers(2)
    victim = sorted(workers)[0]
    argv = list(documented_cluster.batch)
    at = argv.index("batch")
    argv[at + 1:at + 3] = ["frames", str(folder)]
    argv[argv.index("--out") + 1] = str(out)
    batch = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=MODULE_DIR,
                                      **documented_cluster.batch_env),
                             start_new_session=True)
    try:
        wait_for_first_video(out)  # then kill one worker process (its nanny starts another)
        assert batch.poll() is None, "the batch ended before a worker could be killed"
        os.kill(workers[victim], signal.SIGKILL)
        stdout, stderr = batch.communicate(timeout=180)
    finally:
        stop(batch)
    assert batch.returncode == 0, stdout + stderr
    lines = manifest(out)
    assert len(lines) == 8
    for path, line in lines.items():
        assert line["status"] == "done", line
        ref = bgr_frames(path)
        assert line["frames"] == len(ref) == 100
        for n in (0, 37, 99):  # every listed picture is whole
            assert np.array_equal(picture(out / line["outputs"][n]), ref[n])
    assert leftovers(out) == []
    retried = {p: line["retries"] for p, line in lines.items() if line["retries"]}
    assert retried, "the killed worker held a task"
    for path, retries in retried.items():
        assert [r["worker"] for r in retries] == [victim]
        assert "worker %s stopped" % victim in retries[0]["cause"]
        shown = [s for s in stdout.splitlines() if s.startswith("done     %s " % path)]
        assert len(shown) == 1 and "; retry 1: " + retries[0]["cause"] in shown[0], stdout
    assert not [s for s in stdout.splitlines() if "retry" in s and
                not any(s.startswith("done     %s " % p) for p in retried)]

    again = documented_cluster.run_batch("frames", [folder], out)
    assert again.returncode == 0 and "0 done, 8 skipped, 0 failed" in again.stdout
    documented_cluster.wait_for_workers(2)  # the nanny's new worker, for the tests after


def crash_on_poison(task):
    """Stands in for a library that kills its worker on one file."""
    if task["path"].endswith("poison.avi"):
        os._exit(1)
    from velimage.batch.jobs import run_task
    return run_task(task)


def test_a_task_that_keeps_killing_workers_fails_its_video_only(clips, tmp_path):
    videos = find_videos([clips / "mpeg4.avi", clips / "mjpeg.avi"], tmp_path)
    shutil.copy(clips / "mpeg4.avi", tmp_path / "poison.avi")
    videos += find_videos([tmp_path / "poison.avi"], tmp_path / "out")
    results = {}
    options = {"at": ["fraction", "1/2"], "size": [16, 16], "format": "png", "quality": None}
    with running.cluster_client(workers=2) as client:
        running.run_tasks(client, "thumbs", videos, str(tmp_path / "out"), options, None,
                          lambda v, r: results.__setitem__(os.path.basename(v.path), r),
                          work=crash_on_poison)
    assert results["mpeg4.avi"]["status"] == results["mjpeg.avi"]["status"] == "done"
    assert results["poison.avi"]["status"] == "failed"
    assert "worker running it died 3 times" in results["poison.avi"]["reason"]
    # Two retries, each on a worker that died with it; the third death is the reason.
    retries = results["poison.avi"]["retries"]
    assert len(retries) == running.ALLOWED_FAILURES and len({r["worker"] for r in retries}) == 2
    for r in retries:  # a local worker, and how it ended
        assert re.fullmatch(r"local worker \d+ \(pid \d+\)", r["worker"]), r
        assert "stopped while it held the task: exited with status 1" in r["cause"], r
    # Each worker holds one task at a time: the good videos lost none.
    assert results["mpeg4.avi"]["retries"] == results["mjpeg.avi"]["retries"] == []


def test_ctrl_c_stops_cleanly_and_the_next_run_finishes(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    # Clips long enough that the seven after the first take seconds: the
    # interrupt must come while they are under way, however fast the workers.
    frames = 300
    for i in range(8):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=frames)
    out = tmp_path / "out"
    batch = start_batch("frames", folder, "--out", out, "--workers", 1)
    try:
        wait_for_first_video(out)
        os.killpg(batch.pid, signal.SIGINT)  # what Ctrl-C on a terminal sends
        stdout, stderr = batch.communicate(timeout=120)
    finally:
        stop(batch)
    assert batch.returncode == 130, stdout + stderr
    lines = manifest(out)
    assert len(lines) == 8
    statuses = [line["status"] for line in lines.values()]
    assert set(statuses) <= {"done", "cancelled"} and "done" in statuses and "cancelled" in statuses
    assert "not done (interrupted)" in stdout.splitlines()[-1]
    for line in lines.values():
        if line["status"] == "done":
            assert len(line["outputs"]) == frames
            assert all(os.path.isfile(out / p) for p in line["outputs"])

    again = run_batch("frames", folder, "--out", out, "--workers", 2)
    assert again.returncode == 0
    assert "%d done, %d skipped" % (statuses.count("cancelled"), statuses.count("done")) in again.stdout
    assert leftovers(out) == []


def process_state(pid):
    """(state letter, parent pid) of a process, or None when it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def children(pid):
    return [int(e) for e in os.listdir("/proc")
            if e.isdigit() and (process_state(e) or ("", 0))[1] == pid]


def alive(pid):
    state = process_state(pid)
    return state is not None and state[0] != "Z"


def test_a_local_worker_killed_midway_is_replaced_and_the_retry_shown(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    for i in range(6):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=60)
    out = tmp_path / "out"
    batch = start_batch("frames", folder, "--out", out, "--workers", 2)
    try:
        wait_for_first_video(out)
        victim = min(children(batch.pid))
        os.kill(victim, signal.SIGKILL)
        stdout, stderr = batch.communicate(timeout=120)
    finally:
        stop(batch)
    assert batch.returncode == 0, stdout + stderr
    lines = manifest(out)
    assert [line["status"] for line in lines.values()] == ["done"] * 6
    assert all(len(line["outputs"]) == 60 for line in lines.values())
    assert leftovers(out) == []
    retried = {p: line["retries"] for p, line in lines.items() if line["retries"]}
    assert len(retried) == 1, "the worker held one task, and only one"
    for path, [retry] in retried.items():
        assert retry["worker"].endswith("(pid %d)" % victim)
        assert "stopped while it held the task: killed by SIGKILL" in retry["cause"]
        [shown] = [s for s in stdout.splitlines() if s.startswith("done     %s " % path)]
        assert "; retry 1: " + retry["cause"] in shown


def test_workers_end_when_the_batch_is_killed_outright(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    for i in range(6):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=60)
    batch = start_batch("frames", folder, "--out", tmp_path / "out", "--workers", 2)
    try:
        wait_for_first_video(tmp_path / "out")
        workers = children(batch.pid)
        assert len(workers) == 2
        batch.kill()
        batch.wait(30)
        for _ in range(600):  # each ends as its task does, at the latest
            if not any(map(alive, workers)):
                break
            time.sleep(0.05)
        left = [w for w in workers if alive(w)]
    finally:
        stop(batch)
    for w in left:  # ours: not left running after a failure
        os.kill(w, signal.SIGKILL)
    assert left == [], "workers outlived the batch"


# --- the report page, in a real browser -------------------------------------------

def chromium():
    """Debian's chromium (VEL_CHROMIUM names another), or a skip."""
    found = os.environ.get("VEL_CHROMIUM") or shutil.which("chromium")
    if not found:
        pytest.skip("chromium is not installed")
    return found


def browse(page, tmp_path, *what):
    """Headless chromium on a local page, offline: what it prints (for --dump-dom)."""
    argv = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=%s" % tempfile.mkdtemp(dir=tmp_path), "--virtual-time-budget=5000",
            "--window-size=1400,1000", *what, page.as_uri()]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    # The browser is no part of what is tested: outside the sanitizer the tests may run under.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert res.returncode == 0, res.stderr[-2000:]
    return res.stdout


class Dom(html.parser.HTMLParser):
    """The page's rows as the browser left them: each row's class and cells' text, and
    every element's attributes by tag."""

    def __init__(self, text):
        super().__init__()
        self.rows, self.tags, self.cell = [], {}, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.setdefault(tag, []).append(dict(attrs))
        if tag == "tr":
            self.rows.append((dict(attrs).get("class"), []))
        elif tag in ("td", "th") and self.rows:
            self.cell = []
            self.rows[-1][1].append(self.cell)

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def test_the_report_page_in_a_browser(clips, tmp_path):
    """A run with good and failed videos, one named like markup and a list naming a
    folder: the page shows every video, failed first, every picture loads, no text of
    a file name becomes markup, and a screenshot shows the thumbnails."""
    odd = tmp_path / "odd"
    odd.mkdir()
    tricky = "<img src=x onerror=alert(1)>&amp;.avi"
    shutil.copy(clips / "mpeg4.avi", odd / tricky)
    (tmp_path / "list.txt").write_text("%s\n%s\n" % (odd, clips / "mjpeg.avi"))
    out = tmp_path / "out"
    res = run_batch("thumbs", clips, odd, tmp_path / "list.txt", "--out", out, "--workers", 2)
    assert res.returncode == 1, res.stderr
    lines = manifest(out)
    assert lines[str(odd)]["status"] == "failed" and lines[str(odd)]["reason"] == LISTED_FOLDER
    page = out / "index.html"
    assert page.exists()

    dom = Dom(browse(page, tmp_path, "--dump-dom"))
    body = dom.tags["body"][0]
    done = [line for line in lines.values() if line["status"] == "done"]
    assert body["data-pictures-loaded"] == str(len(done)) and body["data-pictures-failed"] == "0"
    assert len(dom.tags["img"]) == len(done), "only the thumbnails are pictures"
    assert len(dom.tags["script"]) == 1, "a file name's text became markup"
    head, *rows = [(cls, ["".join(c).strip() for c in cells]) for cls, cells in dom.rows]
    columns = head[1]
    assert columns[:6] == ["picture", "video", "status", "reason", "warnings", "retries"]
    statuses = [cells[2] for _, cells in rows]
    assert statuses == sorted(statuses, key=lambda s: s != "failed"), "failed ones first"
    by_name = {cells[1]: dict(zip(columns, cells)) for _, cells in rows}
    assert sorted(by_name) == sorted(line["name"] for line in lines.values())
    assert by_name[tricky[:-4]]["status"] == "done", "the markup-like name is shown as text"
    for line in lines.values():
        row = by_name[line["name"]]
        assert row["status"] == line["status"]
        assert row["reason"] == (line["reason"] or "")
        assert row["warnings"] == (line["warning"] or "")
        if line["status"] == "done":
            assert row["frames"] == str(line["video"]["frames"])
            assert row["codec"] == line["video"]["codec"]

    shot = tmp_path / "page.png"
    browse(page, tmp_path, "--screenshot=%s" % shot)
    seen = Image.open(shot).convert("RGB")
    assert seen.size == (1400, 1000)
    assert len(seen.getcolors(1 << 20) or []) > 200, "the thumbnails are on the page"

    again = run_batch("report", out, timeout=60)
    assert again.returncode == 0 and again.stdout.strip() == "page %s" % page
    assert run_batch("report", tmp_path / "odd", timeout=60).returncode == 2


# --- inputs and usage -----------------------------------------------------------------

def test_inputs_folders_lists_and_names(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    for name in ("a/x.avi", "a/x.mp4", "a/b/x.avi", "a/.hidden.avi", "a/skip.txt", "c.MOV"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "a" / "out").mkdir()
    (tmp_path / "a" / "out" / "old.avi").write_bytes(b"")  # an output folder inside the input
    (tmp_path / "list.txt").write_text("# videos\n\nc.MOV\n../../etc/passwd\na/x.avi\na/b\n")
    videos = find_videos([tmp_path / "a", tmp_path / "list.txt", tmp_path / "gone.avi"],
                         tmp_path / "a" / "out")
    names = {os.path.relpath(v.path, tmp_path): v.name for v in videos}
    assert names == {
        "a/x.avi": "x_avi", "a/x.mp4": "x_mp4",      # clashing names keep their extension
        "a/b/x.avi": "b/x",                          # a folder's layout is kept
        "c.MOV": "c",
        "../../etc/passwd": "passwd",                # a listed path names only its file
        "gone.avi": "gone",                          # a missing file fails its own line
        "a/b": "b",                                  # a listed folder too, with its reason
    }
    assert {os.path.relpath(v.path, tmp_path) for v in videos if v.problem} == {"a/b"}
    assert [v.problem for v in videos if v.problem] == [LISTED_FOLDER]
    assert all(".." not in v.name.split("/") for v in videos)
    with pytest.raises(InputError):
        find_videos([tmp_path / "missing.txt"], tmp_path / "out")


@pytest.mark.parametrize("args", [
    [],
    ["melt", "x.avi", "--out", "o"],
    ["frames", "x.avi"],                                     # no --out
    ["frames", "--out", "o"],                                # no input
    ["frames", "x.avi", "--out", "o", "--every", "0"],
    ["frames", "x.avi", "--out", "o", "--every", "2", "--at", "1"],
    ["frames", "x.avi", "--out", "o", "--at", "soon"],
    ["thumbs", "x.avi", "--out", "o", "--size", "320"],
    ["thumbs", "x.avi", "--out", "o", "--at", "150%"],
    ["thumbs", "x.avi", "--out", "o", "--split", "10"],
    ["transcode", "x.avi", "--out", "o", "--fourcc", "TOOLONG"],
    ["transcode", "x.avi", "--out", "o", "--quality", "101"],
    ["frames", "x.avi", "--out", "o", "--quality", "80"],      # PNG has no quality
    ["probe", "x.avi", "--out", "o", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
    ["probe", "missing-list.txt", "--out", "o"],
    ["probe", "empty-folder", "--out", "o"],
])
def test_usage_errors_exit_2(tmp_path, args):
    (tmp_path / "empty-folder").mkdir()
    res = run_batch(*args, cwd=tmp_path, timeout=60)
    assert res.returncode == 2, res.stdout + res.stderr
    assert "usage:" in res.stderr or "error" in res.stderr
    assert not (tmp_path / "o" / "manifest.jsonl").exists()


def test_without_the_batch_extra_the_command_says_what_to_install(clips, tmp_path):
    """With distributed or tqdm missing, the command names the extra and starts nothing."""
    code = ("import sys\n"
            "sys.modules['distributed'] = None\n"
            "from velimage.__main__ import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    res = subprocess.run([sys.executable, "-c", code, "batch", "probe", clips, "--out", tmp_path / "o"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "velimage[batch]" in res.stderr and "distributed" in res.stderr
    assert "tqdm" not in res.stderr
    assert not (tmp_path / "o").exists()
