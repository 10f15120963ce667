"""Damaged and lying video files (AVI, MOV, Matroska), each opened and read by
vidreel and filmscan in a child interpreter: every one ends in a refused open
or in frames, never a signal, quickly and within the memory limit. A file
whose header claims a picture of 12000 x 12000 makes FFmpeg zero gigabytes
unless its largest single allocation is capped: our readers refuse it with
next to no memory."""
import os
import shutil
import struct
import subprocess

import pytest

import hostile_videos as hv
from limited_child import LIMIT, SANITIZED, run_in_child
from media_tools import has_encoder, make_clip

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
    """ffprobe's peak resident memory opening path, in bytes (outside the
    sanitizer the test process may run under)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    proc = subprocess.Popen([shutil.which("ffprobe"), "-v", "quiet", str(path)], env=env)
    _, proc.returncode, usage = os.wait4(proc.pid, 0)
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



def idx1_damaged(data, size=None, unfinished=False, kept=1.0, movi_size=None):
    """The AVI with its idx1 size field set to size, or, unfinished, as our
    writer leaves it when the disk fills while it writes the index: the RIFF
    and idx1 sizes still 0xFFFFFFFF, the frame counts 0 and the index cut
    after the share `kept` of its entries, in the middle of one. movi_size
    replaces the movi list's size field."""
    out = bytearray(data)
    at = data.rfind(b"idx1")
    if size is not None:
        struct.pack_into("<I", out, at + 4, size)
    if movi_size is not None:
        struct.pack_into("<I", out, data.find(b"movi") - 4, movi_size)
    if unfinished:
        struct.pack_into("<I", out, 4, 0xFFFFFFFF)
        struct.pack_into("<I", out, at + 4, 0xFFFFFFFF)
        struct.pack_into("<I", out, data.find(b"avih") + 8 + 16, 0)
        struct.pack_into("<I", out, data.find(b"strh") + 8 + 32, 0)
        out = out[:at + 8 + int((len(data) - at - 8) * kept) // 16 * 16 + 5]
    return bytes(out)


# The entries of an idx1 begin "00dc" and a flags word of 16, so a reader
# that walks on past the movi list takes them for frame chunks of 16 bytes.
BROKEN_INDEXES = [
    pytest.param({}, id="intact"),
    pytest.param({"size": 0xFFFFFFFF}, id="idx1-size-all-ones"),
    pytest.param({"size": 0}, id="idx1-size-0"),
    pytest.param({"size": 8}, id="idx1-size-8"),
    pytest.param({"unfinished": True}, id="finished-on-a-full-disk"),
    pytest.param({"unfinished": True, "kept": 0.75}, id="full-disk-index-cut"),
    # A movi size never written (0) or past the file holds the rest of the file.
    pytest.param({"movi_size": 0}, id="movi-size-0"),
    pytest.param({"movi_size": 0xFFFFFFFF, "size": 0}, id="movi-and-idx1-sizes-broken"),
    pytest.param({"movi_size": 0xFFFFFFFF}, id="movi-size-all-ones"),
]


@pytest.mark.parametrize("damage", BROKEN_INDEXES)
def test_avi_frames_are_those_the_data_holds(tmp_path, damage):
    """However its idx1 is broken, an AVI whose every frame is there shows
    all 40 and no more."""
    clip = make_clip(tmp_path / "clip.avi", "-c:v", "mjpeg", "-q:v", 3, frames=40)
    path = tmp_path / "damaged.avi"
    path.write_bytes(idx1_damaged(clip.read_bytes(), **damage))
    report = read_in_child(path)
    assert report["vidreel"]["frames"] == report["filmscan"]["frames"] == 40, report


def fragment_time(data, nth, value):
    """The decode time (tfdt, version 1: 64 bits) of the nth fragment set to value."""
    out = bytearray(data)
    at = hv.tag(b"tfdt", nth)(data)
    assert out[at + 4] == 1
    struct.pack_into(">Q", out, at + 8, value)
    return bytes(out)


@pytest.mark.parametrize("nth,value", [(0, 1 << 62), (0, 1 << 63), (1, 1 << 63), (1, (1 << 63) - 16),
                                       (2, (1 << 64) - 1)],
                         ids=["first-2^62", "first-2^63", "second-2^63", "second-near-max", "third-all-ones"])
def test_fragment_times_near_the_limits(tmp_path, nth, value):
    """A fragmented MP4 whose fragment's decode time is patched to a huge value:
    the times before and after it lie further apart than 64 bits hold. Both
    readers open it or refuse it cleanly (the sanitizer pass catches an
    overflow in the times' arithmetic)."""
    if not has_encoder("libx264"):
        pytest.skip("ffmpeg lacks libx264")
    clip = make_clip(tmp_path / "fragments.mp4", "-c:v", "libx264", "-g", 4, "-pix_fmt", "yuv420p",
                     "-movflags", "frag_keyframe+empty_moov", frames=FRAMES)
    path = tmp_path / "far.mp4"
    path.write_bytes(fragment_time(clip.read_bytes(), nth, value))
    assert_clean(read_in_child(path), FRAMES)
