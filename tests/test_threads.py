"""Real threads on real files: four threads reading four AVI files, four
reading four movies, four loading and saving pictures and two blitting, all at
once, every frame and picture checked against a read on one thread; threads
sharing one reader only ever see whole frames. Clips come from Debian's ffmpeg
command, pictures from Pillow."""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import filmscan
import pixelcore as pc
import pixelfile
import vidreel
from conftest import MODULE_DIR
from media_tools import make_clip, pixels
from test_blitter import Pixmap, xconn  # noqa: F401 - the blitter tests' X fixture and pixmap

FRAMES = 24
AVI_CODECS = [("mjpeg",), ("mpeg4", "-bf", "2"), ("ffv1",), ("mjpeg", "-q:v", "9")]
SOURCES = ["testsrc2", "smptebars", "rgbtestsrc", "testsrc"]


pytestmark = pytest.mark.usefixtures("services")


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("threads")
    avis, movs, pngs = [], [], []
    for k, codec in enumerate(AVI_CODECS):
        avis.append(make_clip(str(d / ("c%d.avi" % k)), "-c:v", *codec, frames=FRAMES,
                              source=SOURCES[k]))
        movs.append(make_clip(str(d / ("m%d.mov" % k)), "-c:v", "mjpeg", frames=FRAMES,
                              source=SOURCES[k]))
        rng = np.random.default_rng(k)
        path = str(d / ("p%d.png" % k))
        Image.fromarray(rng.integers(0, 256, (37 + k, 53, 3), np.uint8)).save(path)
        pngs.append(path)
    return {"avi": avis, "mov": movs, "png": pngs, "dir": d}


def avi_frames(path, order):
    r = vidreel.new_CAVIFileReader(path)
    out = {n: pc.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, n)) for n in order}
    vidreel.delete_CAVIFileReader(r)
    return out


def movie_frames(path):
    r = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(r, path, pc.VELIMAGE_BGR24) == 1
    image = filmscan.QTMovieReader_vimg_get(r)
    frames = [pc.VelImage2pystring(image)]
    while filmscan.QTMR_next(r):
        frames.append(pc.VelImage2pystring(image))
    while filmscan.QTMR_prev(r):
        frames.append(pc.VelImage2pystring(image))
    filmscan.DisposeQTMovieReader(r)
    return frames


def load_and_save(path, out):
    image = pixelfile.LoadVelImage(path)
    data = pc.VelImage2pystring(image)
    assert pixelfile.SaveVelImage(out, image) == 1
    pc.DisposeVelImage(image)
    again = pixelfile.LoadVelImage(out)
    data_again = pc.VelImage2pystring(again)
    pc.DisposeVelImage(again)
    return data, data_again


def run_together(jobs):
    """Runs every job on its own thread, started at once; re-raises the first error."""
    errors = []
    barrier = threading.Barrier(len(jobs))

    def run(job):
        try:
            barrier.wait()
            job()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


ORDER = list(range(FRAMES)) + [5, 17, 3, 23, 0, 11]


def drawn_as(image, pixmap):
    """True when the pixmap shows the image one to one at (0, 0)."""
    h, w = pc.VelImage_height_get(image), pc.VelImage_width_get(image)
    return np.array_equal(pixmap.read()[:h, :w], pixels(image)[..., ::-1].astype(int))


def test_everything_at_once_matches_one_thread(media, tmp_path, xconn):
    ref_avi = [avi_frames(p, ORDER) for p in media["avi"]]
    ref_mov = [movie_frames(p) for p in media["mov"]]
    ref_png = [load_and_save(p, str(tmp_path / ("ref%d.png" % k))) for k, p in enumerate(media["png"])]
    got = {}

    def avi(k):
        return lambda: got.__setitem__(("avi", k), avi_frames(media["avi"][k], ORDER))

    def mov(k):
        return lambda: got.__setitem__(("mov", k), movie_frames(media["mov"][k]))

    def png(k):
        def job():
            got[("png", k)] = [load_and_save(media["png"][k], str(tmp_path / ("t%d_%d.png" % (k, i))))
                               for i in range(3)]
        return job

    # Blits into pixmaps made and read back on this thread (python-xlib's
    # connection is not for threads), drawn on two threads: stretched, then one
    # to one at (0, 0) last.
    images = [pixelfile.LoadVelImage(media["png"][k]) for k in range(2)]
    pixmaps = [Pixmap(xconn, 60, 44) for _ in images]

    def blit(k):
        def job():
            blitter, rect = pc.new_CVelImageBlitter(), pc.new_RECT(0, 0, 30, 20)
            pc.CVelImageBlitter_SetImage(blitter, images[k])
            for _ in range(20):
                pc.CVelImageBlitter_Blit(blitter, pixmaps[k].hdc, images[k], rect)
                pc.CVelImageBlitter_Blit(blitter, pixmaps[k].hdc, images[k])
            pc.delete_RECT(rect)
            pc.delete_CVelImageBlitter(blitter)
        return job

    run_together([f(k) for k in range(4) for f in (avi, mov, png)] + [blit(0), blit(1)])
    for k in range(4):
        assert got[("avi", k)] == ref_avi[k], "AVI %d" % k
        assert got[("mov", k)] == ref_mov[k], "movie %d" % k
        assert all(pair == ref_png[k] for pair in got[("png", k)]), "picture %d" % k
    for image, pixmap in zip(images, pixmaps):
        assert drawn_as(image, pixmap)
        pixmap.free()
        pc.DisposeVelImage(image)


def test_threads_sharing_one_reader_see_whole_frames(media):
    path = media["avi"][1]
    whole = set(avi_frames(path, range(FRAMES)).values())
    r = vidreel.new_CAVIFileReader(path)
    seen = []

    def job(k):
        def run():
            for i in range(40):
                image = vidreel.CAVIFileReader_GetFrameN(r, (i * (k + 3)) % FRAMES)
                seen.append(pc.VelImage2pystring(image))
        return run

    run_together([job(k) for k in range(4)])
    vidreel.delete_CAVIFileReader(r)
    assert len(seen) == 160 and set(seen) <= whole


def test_videos_from_file_objects_on_threads(media):
    """The engine reads file objects with the interpreter lock taken for each
    read while other threads decode, read their own file objects and share one
    reader: every batch as one thread reads it."""
    import io

    import velimage
    expected = {}
    for path in media["avi"]:
        with velimage.open_video(path) as video:
            expected[path] = video.get_frames(range(FRAMES))
    shared = velimage.open_video(io.BytesIO(open(media["avi"][1], "rb").read()))
    failures = []

    def job(k):
        def run():
            path = media["avi"][k]
            with open(path, "rb") as f, velimage.open_video(f) as video:
                for i in range(3):
                    picks = [(i * 7 + j * (k + 2)) % FRAMES for j in range(6)]
                    if not np.array_equal(video.get_frames(picks), expected[path][picks]):
                        failures.append((k, picks))
                    if not np.array_equal(shared.get_frames(picks), expected[media["avi"][1]][picks]):
                        failures.append(("shared", picks))
        return run

    run_together([job(k) for k in range(4)])
    shared.close()
    assert failures == []


def test_threads_sharing_one_movie_reader(media):
    frames = set(movie_frames(media["mov"][2]))
    r = filmscan.new_QTMovieReader()
    assert filmscan.SetupQTMovieReader(r, media["mov"][2], pc.VELIMAGE_BGR24) == 1
    image = filmscan.QTMovieReader_vimg_get(r)
    view = np.asarray(pc.VelImage2memoryview(image))
    seen = []

    def job(k):
        def run():
            for i in range(30):
                filmscan.QTMR_goto(r, (i * 37 * (k + 1)) % 960)
                (filmscan.QTMR_next if k % 2 else filmscan.QTMR_prev)(r)
                seen.append(pc.VelImage2pystring(image))
        return run

    run_together([job(k) for k in range(4)])
    filmscan.DisposeQTMovieReader(r)
    assert len(seen) == 120 and set(seen) <= frames
    assert view.shape == (48, 64, 3)  # the view outlives the reader


def test_blits_on_threads_draw_what_one_thread_draws(media, xconn):
    images = [pixelfile.LoadVelImage(p) for p in media["png"]]
    pixmaps = [Pixmap(xconn, 60, 44) for _ in images]
    blitters = [pc.new_CVelImageBlitter() for _ in images]

    def job(k):
        def run():
            pc.CVelImageBlitter_SetImage(blitters[k], images[k])
            for i in range(30):
                pc.CVelImageBlitter_Blit(blitters[k], pixmaps[k].hdc, images[k], (29 - i) % 3, 0)
        return run

    run_together([job(k) for k in range(4)])
    for k, image in enumerate(images):
        assert drawn_as(image, pixmaps[k])
        pixmaps[k].free()
        pc.delete_CVelImageBlitter(blitters[k])
        pc.DisposeVelImage(image)


FFMPEG_LOG_PROBE = r'''
import sys, threading
if sys.argv[2] == "pyav":
    import av, logging  # PyAV's log callback takes the interpreter lock
    logging.basicConfig(level=logging.WARNING)
import vidreel

def read():
    r = vidreel.new_CAVIFileReader(sys.argv[1])
    for n in range(vidreel.CAVIFileReader_Frames(r)):
        vidreel.CAVIFileReader_GetFrameN(r, n)
    vidreel.delete_CAVIFileReader(r)

threads = [threading.Thread(target=read) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print("read")
'''


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """An H.264 AVI with zeros written over part of its frames: decoding it
    makes FFmpeg log, from the decoder's threads (320 x 240 decodes on several)."""
    path = make_clip(str(tmp_path_factory.mktemp("damaged") / "d.avi"), "-c:v", "libx264",
                     "-g", "5", size="320x240", frames=40)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        for start in range(len(data) // 4, len(data) * 3 // 4, 997):
            data[start:start + 300] = bytes(300)
        f.seek(0)
        f.write(data)
    return path


@pytest.mark.parametrize("level, with_pyav", [(None, False), ("error", False), ("error", True)])
def test_ffmpeg_log_is_off_unless_asked_for(damaged, level, with_pyav):
    """Off by default; VEL_FFMPEG_LOGLEVEL shows FFmpeg's messages, on stderr or
    through PyAV's handler into Python's logging, without a deadlock."""
    if with_pyav:
        pytest.importorskip("av")
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("VEL_FFMPEG_LOGLEVEL", None)
    if level:
        env["VEL_FFMPEG_LOGLEVEL"] = level
    res = subprocess.run([sys.executable, "-c", FFMPEG_LOG_PROBE, damaged,
                          "pyav" if with_pyav else "plain"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0 and "read" in res.stdout, res.stderr[-2000:]
    if level:
        assert "h264" in res.stderr, res.stderr[-2000:]
    else:
        assert res.stderr == ""


DECODER_THREADS_PROBE = r'''
import os, sys
import vidreel
r = vidreel.new_CAVIFileReader(sys.argv[1])
vidreel.CAVIFileReader_GetFrameN(r, 5)
during = len(os.listdir("/proc/self/task"))
vidreel.delete_CAVIFileReader(r)
# After the reader, not before it: a sanitizer's runtime may start a thread of
# its own meanwhile, and it stays.
print(during - len(os.listdir("/proc/self/task")))
'''


def test_decoder_threads_follow_the_setting(damaged):
    """VEL_DECODER_THREADS sets each reader's decoder threads; a value that is no
    count from 1 to 64 leaves FFmpeg's own choice (one per core)."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("on one core FFmpeg's own choice is two threads, the count set below")

    def threads_made(value):
        env = dict(os.environ, PYTHONPATH=MODULE_DIR)
        env.pop("VEL_DECODER_THREADS", None)
        if value is not None:
            env["VEL_DECODER_THREADS"] = value
        res = subprocess.run([sys.executable, "-c", DECODER_THREADS_PROBE, damaged],
                             capture_output=True, text=True, env=env, timeout=120)
        assert res.returncode == 0, res.stderr[-2000:]
        return int(res.stdout)

    own_choice = threads_made(None)
    assert own_choice > 2
    assert threads_made("2") == 2
    assert threads_made("1") == 0  # decoded on the caller's thread
    for ignored in ("0", "65", "-1", "two", ""):
        assert threads_made(ignored) == own_choice, ignored


PACKAGE_THREADS_PROBE = r'''
import os, sys
import velimage
threads = None if sys.argv[2] == "None" else int(sys.argv[2])
video = velimage.open_video(sys.argv[1], kind=sys.argv[3], threads=threads)
video[5]
during = len(os.listdir("/proc/self/task"))
video.close()
print(during - len(os.listdir("/proc/self/task")))
'''


@pytest.mark.parametrize("kind", ["avi", "movie"])
def test_the_package_threads_argument_sets_one_readers_decoder_threads(damaged, kind):
    """open_video(..., threads=N) gives that reader N decoder threads, over
    VEL_DECODER_THREADS too; None leaves the engine's choice."""
    def threads_made(threads, setting=None):
        env = dict(os.environ, PYTHONPATH=MODULE_DIR)
        env.pop("VEL_DECODER_THREADS", None)
        if setting is not None:
            env["VEL_DECODER_THREADS"] = setting
        res = subprocess.run([sys.executable, "-c", PACKAGE_THREADS_PROBE, damaged, str(threads), kind],
                             capture_output=True, text=True, env=env, timeout=120)
        assert res.returncode == 0, res.stderr[-2000:]
        return int(res.stdout)

    assert threads_made(3) == 3
    assert threads_made(1) == 0  # decoded on the caller's thread
    assert threads_made(3, setting="1") == 3
    assert threads_made(None, setting="2") == 2


SHARE_PROBE = r'''
import hashlib, json, os, sys
import filmscan, pixelcore, vidreel
avi, mov = sys.argv[1:3]
def threads():
    return len(os.listdir("/proc/self/task"))
def frame(r, n):
    return hashlib.md5(pixelcore.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, n))).hexdigest()
r = vidreel.new_CAVIFileReader(avi)
alone = [frame(r, n) for n in range(60)]
vidreel.delete_CAVIFileReader(r)
base = threads()
counts, got = {}, []
a = vidreel.new_CAVIFileReader(avi)
got += [frame(a, n) for n in range(3)]
counts["a alone"] = threads() - base
filmscan.DoQTInit()
b = filmscan.new_QTMovieReader()  # the other module's reader shares the same cores
assert filmscan.SetupQTMovieReader(b, mov, pixelcore.VELIMAGE_BGR24) == 1
counts["b opened"] = threads() - base - counts["a alone"]
# A keyframe every 5: a takes its share at one of the next few, whichever
# its decoder has not been given yet when b opens.
got += [frame(a, n) for n in range(3, 30)]
counts["a beside b"] = threads() - base - counts["b opened"]
filmscan.DisposeQTMovieReader(b)
got += [frame(a, n) for n in range(30, 60)]  # and its whole share back
counts["a after b"] = threads() - base
got += [frame(a, n) for n in (47, 2, 59)]
vidreel.delete_CAVIFileReader(a)
print(json.dumps(counts))
assert got == alone + [alone[47], alone[2], alone[59]], "frames changed"
'''


@pytest.fixture(scope="module")
def share_clips(tmp_path_factory):
    """H.264 with B-frames and a keyframe every 5: in an MP4, whose times give
    the order, and in an AVI, whose order the decoder shows as it goes."""
    d = tmp_path_factory.mktemp("share")
    args = ("-c:v", "libx264", "-g", "5", "-bf", "2", "-sc_threshold", "0")
    clips = {ext: make_clip(str(d / ("a." + ext)), *args, size="320x240", frames=60)
             for ext in ("mp4", "avi")}
    clips["mov"] = make_clip(str(d / "b.mov"), *args, size="320x240", frames=20)
    return clips


@pytest.mark.parametrize("container, setting", [("mp4", None), ("avi", None), ("avi", "2")])
def test_open_readers_share_the_cores(share_clips, container, setting):
    """Readers open at once share the cores: one alone gets FFmpeg's own choice;
    beside a second (of either module) each gets the cores divided by two and
    one more (one with two cores or fewer: decoded on the caller's thread); the
    first moves to that at a keyframe and back when the second closes, its
    frames unchanged. VEL_DECODER_THREADS keeps every count as it sets."""
    cores = len(os.sched_getaffinity(0))
    if cores < 2:
        pytest.skip("on one core FFmpeg's own choice is two threads, the share of two readers")
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("VEL_DECODER_THREADS", None)
    if setting:
        env["VEL_DECODER_THREADS"] = setting
    res = subprocess.run([sys.executable, "-c", SHARE_PROBE, share_clips[container], share_clips["mov"]],
                         capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0, res.stderr[-2000:]
    counts = json.loads(res.stdout)
    own = min(cores, 15) + 1 if not setting else int(setting)  # FFmpeg's: a core each and one more
    shared = (min(cores // 2 + 1, 16) if cores > 2 else 0) if not setting else int(setting)
    assert counts == {"a alone": own, "b opened": shared, "a beside b": shared,
                      "a after b": own}


def test_readers_opening_and_closing_on_threads_keep_their_frames(share_clips):
    """Readers opened and closed on four threads at staggered times move their
    decoders between shares while others read on; every frame stays as one
    reader alone reads it, in order and after jumps."""
    order = list(range(60)) + [33, 7, 58, 20]
    ref = {ext: avi_frames(share_clips[ext], order) for ext in ("avi", "mp4")}
    got = []

    def job(k):
        def run():
            for turn in range(3):
                ext = ("avi", "mp4")[(k + turn) % 2]
                r = vidreel.new_CAVIFileReader(share_clips[ext])
                for i, n in enumerate(order):
                    if i == 10 * k:  # the others open and close while this one reads
                        threading.Event().wait(0.001)
                    frame = pc.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, n))
                    got.append(frame == ref[ext][n])
                vidreel.delete_CAVIFileReader(r)
        return run

    run_together([job(k) for k in range(4)])
    assert len(got) == 4 * 3 * len(order) and all(got)


@pytest.mark.parametrize("name", ["cockatoo", "megamind"])
def test_a_decoder_opened_again_decodes_as_the_one_before(name):
    """A second reader opened and closed while the first reads on moves the
    first one's decoder to a new one at a keyframe. Some decoders learn from
    the stream's first packet only (the encoder's build in an SEI or user data,
    to undo that encoder's known faults: cockatoo.mp4 is an old x264's 4:4:4);
    the new decoder learns it too, so every frame is the one a lone reader
    gives. Real files from python3-imageio and opencv-doc."""
    import hashlib
    from real_files import REAL_FILES, real_file

    path = real_file(next(e for e in REAL_FILES if e[0] == name))

    def read(beside):
        r = vidreel.new_CAVIFileReader(path)
        other, sums = None, []
        for n in range(200):
            if beside and n == 40:
                other = vidreel.new_CAVIFileReader(path)
            if beside and n == 140:
                vidreel.delete_CAVIFileReader(other)
            sums.append(hashlib.md5(pc.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(r, n))).digest())
        vidreel.delete_CAVIFileReader(r)
        return sums

    alone, beside = read(False), read(True)
    assert [n for n in range(200) if alone[n] != beside[n]] == []
