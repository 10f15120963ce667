"""Damaged and lying video files (AVI, MOV, Matroska), each opened and read by
vidreel and filmscan in a child interpreter: every one ends in a refused open
or in frames, never a signal, quickly and within the memory limit. A file
whose header claims a picture of 12000 x 12000 makes FFmpeg zero gigabytes
unless its largest single allocation is capped: our readers refuse it with
next to no memory."""
import os
import subprocess

import pytest

import hostile_videos as hv
from limited_child import LIMIT, SANITIZED, run_in_child
from media_tools import FFMPEG, has_encoder, make_clip

FRAMES = 10
# A guard against a hang or a blow-up, not a speed goal; the sanitizer is slower.
SECONDS = 2.0 * (3 if SANITIZED else 1)

READ = r'''
import pixelcore as pc, vidreel as vr, filmscan as fs


def timed(read):
    start = time.perf_counter()
    out = read(ARGS[0])
    out["seconds"] = time.perf_counter() - start
    return out


def vidreel_reads(path):
    """The frame count and, for the first, second and last frames, whether a
    picture came; frames None when the open was refused."""
    r = vr.new_CAVIFileReader(path)
    try:
        if not vr.CAVIFileReader_IsOpen(r):
            return {"frames": None}
        count = vr.CAVIFileReader_Frames(r)
        shown = []
        for n in sorted({0, min(1, count - 1), count - 1}):
            image = vr.CAVIFileReader_GetFrameN(r, n)
            shown.append(image is not None and len(pc.VelImage2pystring(image)) > 0)
        return {"frames": count, "shown": shown}
    finally:
        vr.delete_CAVIFileReader(r)


def filmscan_reads(path):
    r = fs.new_QTMovieReader()
    if not fs.SetupQTMovieReader(r, path, pc.VELIMAGE_RGB24):
        return {"frames": None}  # a failed setup frees the reader
    try:
        shown = [fs.QTMovieReader_vimg_get(r) is not None]
        fs.QTMR_next(r)
        fs.QTMR_goto(r, max(fs.QTMovieReader_duration_get(r) - 1, 0))
        fs.QTMR_prev(r)
        shown.append(fs.QTMovieReader_vimg_get(r) is not None)
        return {"frames": fs.QTMovieReader_frames_get(r) + 1, "shown": shown}
    finally:
        fs.DisposeQTMovieReader(r)


report(vidreel=timed(vidreel_reads), filmscan=timed(filmscan_reads))
'''


def read_in_child(path, limit=LIMIT):
    status, report, err = run_in_child(READ, path, limit=limit)
    assert status == 0, "child died (%d): %s" % (status, err)
    return report


def assert_clean(report, most_frames):
    """Each reader refused the file or showed frames, no more than there are."""
    for reader in ("vidreel", "filmscan"):
        got = report[reader]
        assert got["seconds"] < SECONDS, (reader, got)
        if got["frames"] is not None:
            assert 1 <= got["frames"] <= most_frames, (reader, got)
            assert all(got["shown"]), (reader, got)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """One small MPEG-4 clip with B-frames in each container; the movie's
    sample tables come first, so that a cut leaves them and loses frames."""
    folder = tmp_path_factory.mktemp("clips")
    faststart = {"mov": ["-movflags", "+faststart"]}
    return {ext: make_clip(folder / ("clip." + ext), "-c:v", "mpeg4", "-bf", 2, "-g", 4,
                           *faststart.get(ext, []), frames=FRAMES).read_bytes()
            for ext in hv.MUTATIONS}


CASES = [(ext, name) for ext, table in hv.MUTATIONS.items() for name in table]


@pytest.mark.parametrize("ext,name", CASES, ids=["%s-%s" % c for c in CASES])
def test_damaged_video_ends_cleanly_in_time_and_memory(tmp_path, clips, ext, name):
    path = tmp_path / ("damaged-%s.%s" % (name, ext))
    path.write_bytes(hv.MUTATIONS[ext][name](clips[ext]))
    report = read_in_child(path)
    assert report["peak"] < LIMIT, report
    assert_clean(report, FRAMES)


def ffprobe_peak(path):
    """ffprobe's peak resident memory opening path, in bytes, and its exit status."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    proc = subprocess.Popen([FFMPEG.replace("ffmpeg", "ffprobe"), "-v", "quiet", str(path)], env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    return usage.ru_maxrss * 1024


@pytest.mark.parametrize("ext", sorted(hv.PICTURE_SIZE))
def test_claimed_picture_size_takes_no_memory(tmp_path, ext):
    """ZMBV's decoder zeroes buffers of about 4 bytes a claimed pixel when it
    opens. Run without an address-space limit, so that only the allocation cap
    keeps the readers' own peak small."""
    if not has_encoder("zmbv"):
        pytest.skip("ffmpeg lacks the zmbv encoder")
    clip = make_clip(tmp_path / ("zmbv." + ext), "-c:v", "zmbv", size="320x256", frames=2)
    path = tmp_path / ("zmbv-12000." + ext)
    path.write_bytes(hv.PICTURE_SIZE[ext](clip.read_bytes(), 12000, 12000))
    if not SANITIZED:
        # The file is as hostile as it claims: FFmpeg on its own (ffprobe)
        # takes gigabytes for it.
        assert ffprobe_peak(path) > 1 << 30
    report = read_in_child(path, limit=0)
    assert report["peak"] < 600 << 20, report
    assert_clean(report, 2)
