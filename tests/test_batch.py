"""The batch command as a user runs it, over a folder of clips made by ffmpeg: every job
on a local cluster compared with the same work done in this process, a real
scheduler and two workers on 127.0.0.1 with one worker killed midway, reruns,
Ctrl-C, bad inputs and usage errors."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from fractions import Fraction

import numpy as np
import pytest

from conftest import MODULE_DIR
from media_tools import has_encoder, make_clip, pixels

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("distributed")
pytest.importorskip("tqdm")
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:tornado")

import vidreel  # noqa: E402
from velimage.batch import running  # noqa: E402
from velimage.batch.inputs import InputError, find_videos  # noqa: E402
from velimage.sheet import contact_sheet  # noqa: E402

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
    # Without a terminal: one line per video, then the summary.
    shown = res.stdout.splitlines()
    assert len(shown) == len(lines) + 1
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
        assert sorted(r["path"] for r in csv.DictReader(f)) == sorted(rows)
    for path in good_videos(clips):
        row, ref = rows[path], ffprobe(path, "width", "height", "nb_read_frames", "r_frame_rate",
                                       "codec_tag_string")
        assert (row["width"], row["height"], row["frames"]) == (ref["width"], ref["height"],
                                                                int(ref["nb_read_frames"]))
        assert Fraction(row["fps"]) == Fraction(ref["r_frame_rate"])
        assert row["duration"] == pytest.approx(float(frames_in(path) / Fraction(ref["r_frame_rate"])))
        assert row["decodes"] is True
        if ref["codec_tag_string"] not in ("[0][0][0][0]",):
            assert row["codec"] == ref["codec_tag_string"]
    assert {rows[p]["container"] for p in rows} <= {"avi", "mp4", "mov"}


# --- a real scheduler and workers -----------------------------------------------------

def dask_command(name):
    if shutil.which("dask"):
        return ["dask", name]
    if shutil.which("dask-" + name):
        return ["dask-" + name]
    pytest.skip("the dask command is not installed")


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


@pytest.fixture
def scheduler_and_workers(tmp_path):
    """A scheduler and two single-threaded workers on 127.0.0.1, on free ports."""
    from distributed import Client
    env = dict(os.environ, PYTHONPATH=MODULE_DIR,
               DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="2")
    address_file = tmp_path / "scheduler.json"
    procs = []

    def start(cmd):
        procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True))
        return procs[-1]
    try:
        local = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
        start(dask_command("scheduler") + local + ["--port", "0", "--scheduler-file", address_file])
        for _ in range(300):
            if address_file.exists() and address_file.stat().st_size:
                break
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        workers = [start(dask_command("worker") + local + ["--scheduler-file", address_file,
                                                           "--nthreads", "1"])
                   for _ in range(2)]
        with Client(address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address, workers
    finally:
        for proc in reversed(procs):
            stop(proc)


def test_a_worker_killed_midway_on_a_real_scheduler(tmp_path, scheduler_and_workers):
    address, workers = scheduler_and_workers
    folder = tmp_path / "work"
    folder.mkdir()
    for i in range(8):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=100)
    out = tmp_path / "out"
    batch = start_batch("frames", folder, "--out", out, "--scheduler", address)
    try:
        wait_for_first_video(out)  # then kill one worker
        assert batch.poll() is None, "the batch ended before a worker could be killed"
        os.killpg(workers[0].pid, signal.SIGKILL)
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
    assert all(Image.open(out / p).getbbox() for line in lines.values() for p in line["outputs"])
    assert leftovers(out) == []

    again = run_batch("frames", folder, "--out", out, "--scheduler", address)
    assert again.returncode == 0 and "0 done, 8 skipped, 0 failed" in again.stdout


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


def test_ctrl_c_stops_cleanly_and_the_next_run_finishes(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    for i in range(8):
        make_clip(folder / ("clip%d.avi" % i), "-c:v", "mpeg4", size="320x240", frames=60)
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
            assert len(line["outputs"]) == 60
            assert all(os.path.isfile(out / p) for p in line["outputs"])

    again = run_batch("frames", folder, "--out", out, "--workers", 2)
    assert again.returncode == 0
    assert "%d done, %d skipped" % (statuses.count("cancelled"), statuses.count("done")) in again.stdout
    assert leftovers(out) == []


# --- inputs and usage -----------------------------------------------------------------

def test_inputs_folders_lists_and_names(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    for name in ("a/x.avi", "a/x.mp4", "a/b/x.avi", "a/.hidden.avi", "a/skip.txt", "c.MOV"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "a" / "out").mkdir()
    (tmp_path / "a" / "out" / "old.avi").write_bytes(b"")  # an output folder inside the input
    (tmp_path / "list.txt").write_text("# videos\n\nc.MOV\n../../etc/passwd\na/x.avi\n")
    videos = find_videos([tmp_path / "a", tmp_path / "list.txt", tmp_path / "gone.avi"],
                         tmp_path / "a" / "out")
    names = {os.path.relpath(v.path, tmp_path): v.name for v in videos}
    assert names == {
        "a/x.avi": "x_avi", "a/x.mp4": "x_mp4",      # clashing names keep their extension
        "a/b/x.avi": "b/x",                          # a folder's layout is kept
        "c.MOV": "c",
        "../../etc/passwd": "passwd",                # a listed path names only its file
        "gone.avi": "gone",                          # a missing file fails its own line
    }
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
