"""velimage's reader against PyAV and OpenCV, in one run, on clips Debian's
ffmpeg makes: frames by number and by time (exact, checked against ffmpeg's
own decode), many frames in one call, 16-bit frames of 10-bit HEVC, a video
read from memory, and the plain frame loop against vidreel's own.

    python3 bench/bench_api.py [BUILD_DIR]     (bench/run.sh api)

Each row gives seconds and the ratio peer / velimage: above 1 velimage is
faster. Most rows take the best of a few runs; the first-100 and sorted-random
rows take the median of several rounds in which the readers take turns (so
that a busy spell of the machine falls on all of them), and the first-100 row
also gives each reader's first call in a fresh process (its memory new to it).

    python3 bench/bench_api.py [BUILD_DIR] [--jobs seek,first,sorted,deep,memory,loop]
"""
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import common

import velimage
import vidreel

try:
    import av
except ImportError:
    av = None
try:
    import cv2
except ImportError:
    cv2 = None

RUNS = 3
ROUNDS = 7
FRESH_RUNS = 5


def best(job, runs=RUNS):
    """(seconds of the fastest run, what the last run gave)."""
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = job()
        times.append(time.perf_counter() - start)
    return min(times), result


def in_turns(jobs, rounds=ROUNDS):
    """{name: median seconds} of jobs ({name: job}) run in turns, one of each a round."""
    times = {name: [] for name in jobs}
    for _ in range(rounds):
        for name, job in jobs.items():
            start = time.perf_counter()
            job()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def ffmpeg_frames(path, numbers, pix_fmt="rgb24", dtype=np.uint8):
    """ffmpeg's own decode of the frames numbered (in ascending order), as a dict."""
    wanted = sorted(set(numbers))
    expr = "+".join("eq(n\\,%d)" % n for n in wanted)
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-map", "0:v:0", "-vf", "select=" + expr,
                          "-fps_mode", "passthrough", "-sws_flags", "bilinear", "-f", "rawvideo",
                          "-pix_fmt", pix_fmt, "-"], capture_output=True, check=True).stdout
    with velimage.open_video(path) as v:
        w, h = v.size
    frames = np.frombuffer(out, dtype).reshape(-1, h, w, 3)
    return dict(zip(wanted, frames))


def close_to(a, b, limit=1.0):
    return float(np.abs(a.astype(np.int32) - b.astype(np.int32)).mean()) <= limit


# ---- the peers ----

def pyav_exact(path, numbers):
    """PyAV, one exact seek per frame: seek back to a keyframe, decode on to the frame's pts."""
    container, stream = common.pyav_video(av, path)
    with velimage.open_video(path) as v:  # the frames' pts, as the file gives them
        pts = v.pts
    out = []
    for n in numbers:
        target = int(pts[n])
        container.seek(target, backward=True, any_frame=False, stream=stream)
        for frame in container.decode(stream):
            if frame.pts is not None and frame.pts >= target:
                out.append(frame.to_ndarray(format="rgb24"))
                break
    container.close()
    return out


def opencv_frames(path, numbers=None, seconds=None):
    cap = cv2.VideoCapture(path)
    out = []
    for k in range(len(numbers if numbers is not None else seconds)):
        if numbers is not None:
            cap.set(cv2.CAP_PROP_POS_FRAMES, numbers[k])
        else:
            cap.set(cv2.CAP_PROP_POS_MSEC, seconds[k] * 1000.0)
        ok, frame = cap.read()
        out.append(frame[:, :, ::-1] if ok else None)
    cap.release()
    return out


def row(name, ours, peers, goal=""):
    cells = ["%-58s %7.3f s" % (name, ours)]
    for peer, seconds, note in peers:
        cells.append("%s %.3f s (%.2fx)%s" % (peer, seconds, seconds / ours, note))
    print("  ".join(cells) + ("  goal " + goal if goal else ""))


def correctness(frames, ref, numbers, limit=1.0):
    good = sum(1 for f, n in zip(frames, numbers) if f is not None and close_to(f, ref[n], limit))
    return " %d/%d right" % (good, len(numbers))


# ---- the jobs ----

def seek_jobs(label, path):
    with velimage.open_video(path) as v:
        count, times = len(v), v.times.copy()
    rng = random.Random(7)
    picks = {"random": rng.sample(range(count), 10),
             "even": [int(k * (count - 1) / 9) for k in range(10)]}
    for kind, numbers in picks.items():
        ref = ffmpeg_frames(path, numbers)
        seconds = [float(times[n]) + 1e-4 for n in numbers]

        def ours_by_number():
            with velimage.open_video(path) as v:
                return v.get_frames(numbers)

        def ours_by_time():
            with velimage.open_video(path) as v:
                return v.get_frames_at(seconds)

        t_num, got = best(ours_by_number)
        assert all(np.array_equal(got[k], ref[n]) for k, n in enumerate(numbers)), "get_frames not exact"
        t_time, got_t = best(ours_by_time)
        assert all(np.array_equal(got_t[k], ref[n]) for k, n in enumerate(numbers)), "get_frames_at not exact"
        peers_n, peers_t = [], []
        if av is not None:
            t_av, frames = best(lambda: pyav_exact(path, numbers), 1)
            peers_n.append(("PyAV", t_av, correctness(frames, ref, numbers)))
            peers_t.append(("PyAV", t_av, correctness(frames, ref, numbers)))
        if cv2 is not None:
            t_cv, frames = best(lambda: opencv_frames(path, numbers=numbers), 1)
            peers_n.append(("OpenCV", t_cv, correctness(frames, ref, numbers, 2.0)))
            t_cvt, frames = best(lambda: opencv_frames(path, seconds=seconds), 1)
            peers_t.append(("OpenCV", t_cvt, correctness(frames, ref, numbers, 2.0)))
        row("%s: 10 %s frames by number, get_frames" % (label, kind), t_num, peers_n,
            ">= 1.5x PyAV, >= 1.0x OpenCV")
        row("%s: 10 %s frames by time, get_frames_at" % (label, kind), t_time, peers_t,
            ">= 1.5x PyAV, >= 1.0x OpenCV")


def first_hundred_jobs(path):
    """The readers of the first-100 row: {name: job}, each opening the video afresh."""
    def ours():
        with velimage.open_video(path) as v:
            return v.get_frames(range(100))

    def pyav():
        container, stream = common.pyav_video(av, path)
        out = []
        for frame in container.decode(stream):
            out.append(frame.to_ndarray(format="rgb24"))
            if len(out) == 100:
                break
        container.close()
        return out

    def opencv():
        cap = cv2.VideoCapture(path)
        out = [cap.read()[1] for _ in range(100)]
        cap.release()
        return out

    jobs = {"velimage": ours}
    if av is not None:
        jobs["PyAV"] = pyav
    if cv2 is not None:
        jobs["OpenCV"] = opencv
    return jobs


def first_call(reader, path):
    """Seconds of one reader's first call, in a fresh process (--first-call)."""
    out = subprocess.run([sys.executable, __file__, "--first-call", reader, path], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def first_hundred(label, path):
    jobs = first_hundred_jobs(path)
    with velimage.open_video(path) as v:
        ref = ffmpeg_frames(path, [0, 99])
        got = v.get_frames([0, 99])
        assert np.array_equal(got[0], ref[0]) and np.array_equal(got[1], ref[99]), "get_frames not exact"
    median = in_turns(jobs)
    peers = [(name, median[name], "") for name in jobs if name != "velimage"]
    row("%s: the first 100 frames as one array (median)" % label, median["velimage"], peers,
        ">= 1.1x the faster")
    fresh = {name: [] for name in jobs}
    for _ in range(FRESH_RUNS):
        for name in jobs:
            fresh[name].append(first_call(name, path))
    fresh = {name: statistics.median(t) for name, t in fresh.items()}
    row("%s: the same, first call of a fresh process" % label, fresh["velimage"],
        [(name, fresh[name], "") for name in jobs if name != "velimage"])


def nal_reference(data):
    """Whether an H.264 packet (4-byte NAL lengths, as MP4 stores it) holds a
    slice that other pictures may refer to (nal_ref_idc above 0)."""
    at, reference = 0, False
    while at + 4 < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        head = data[at + 4]
        if head & 0x1f in (1, 5):
            reference = reference or (head >> 5) & 3 != 0
        at += 4 + length
    return reference


def exact_floor(path, numbers):
    """What any exact decoder must decode for frames numbers without reading
    reference lists: in each keyframe's group, every picture that others may
    refer to up to the group's last wanted picture (in decode order), and the
    wanted pictures. (packets to send, by decode order; frame number by pts)."""
    container = av.open(path)
    stream = container.streams.video[0]
    packets = [(p.pts, p.is_keyframe, nal_reference(bytes(p))) for p in container.demux(stream) if p.size]
    container.close()
    frame_of = {pts: n for n, pts in enumerate(sorted(p[0] for p in packets))}
    wanted = set(numbers)
    send = [False] * len(packets)
    groups = []
    for d, (_, key, _) in enumerate(packets):
        if key or not groups:
            groups.append([])
        groups[-1].append(d)
    for group in groups:
        last = max((d for d in group if frame_of[packets[d][0]] in wanted), default=-1)
        for d in group:
            send[d] = d <= last and (packets[d][2] or frame_of[packets[d][0]] in wanted)
    return send, frame_of


def pyav_floor(path, send, frame_of, wanted):
    """PyAV decoding only the packets send marks (all, for send None), the wanted frames converted."""
    container, stream = common.pyav_video(av, path)
    out, d = [], 0
    for packet in container.demux(stream):
        if packet.size:
            d += 1
            if send is not None and not send[d - 1]:
                continue
        for frame in stream.codec_context.decode(packet if packet.size else None):
            if frame_of.get(frame.pts) in wanted:
                out.append(frame.to_ndarray(format="rgb24"))
    container.close()
    return out


def sorted_random(label, path):
    with velimage.open_video(path) as v:
        count = len(v)
    numbers = sorted(random.Random(11).sample(range(count), 100))

    def batch():
        with velimage.open_video(path) as v:
            return v.get_frames(numbers)

    def loop():
        with velimage.open_video(path) as v:
            return [v[n] for n in numbers]

    got, looped = batch(), loop()
    assert all(np.array_equal(a, b) for a, b in zip(got, looped))
    jobs = {"batch": batch, "loop": loop}
    if av is not None and path.endswith(".mp4"):
        send, frame_of = exact_floor(path, numbers)
        wanted = set(numbers)
        floor = pyav_floor(path, send, frame_of, wanted)
        assert len(floor) == len(numbers) and all(np.array_equal(a, b) for a, b in zip(got, floor))
        jobs["floor"] = lambda: pyav_floor(path, send, frame_of, wanted)
        jobs["all"] = lambda: pyav_floor(path, None, frame_of, wanted)
    median = in_turns(jobs)
    row("%s: 100 sorted random frames, get_frames (median)" % label, median["batch"],
        [("video[i] loop", median["loop"], "")], ">= 2x the loop")
    if "floor" in jobs:
        # The most any exact batch gains over decoding every picture, on the
        # same decoder: PyAV decoding all pictures against only those an
        # exact decoder must decode, the frames asked converted in both.
        print("    the bound: PyAV decoding all %d pictures %.3f s, only the %d an exact decoder must "
              "(each group's reference pictures up to its last frame asked, and the frames asked) "
              "%.3f s: at most %.2fx; get_frames reaches %.2fx the loop, %.2fx PyAV's bound"
              % (len(send), median["all"], sum(send), median["floor"], median["all"] / median["floor"],
                 median["loop"] / median["batch"], median["floor"] / median["batch"]))


def deep(label, path):
    with velimage.open_video(path) as v:
        count = len(v)
    ref = ffmpeg_frames(path, [0, count // 2], "rgb48le", np.uint16)

    # Each frame is looked at and dropped: 60 frames of 12 MB kept would
    # measure the machine's memory more than the reading.
    def ours():
        with velimage.open_video(path, dtype=np.uint16) as v:
            return [int(f[0, 0, 0]) for f in v]

    def pyav():
        container, stream = common.pyav_video(av, path)
        out = [int(f.to_ndarray(format="rgb48le")[0, 0, 0]) for f in container.decode(stream)]
        container.close()
        return out

    t, got = best(ours, 2)
    with velimage.open_video(path, dtype=np.uint16) as v:
        assert v[0].tobytes() == ref[0].tobytes() and v[count // 2].tobytes() == ref[count // 2].tobytes()
    peers = [("PyAV rgb48le", best(pyav, 2)[0], "")] if av is not None else []
    row("%s: every frame as uint16 (%d frames)" % (label, count), t, peers, ">= 1.0x")


def from_memory(label, path):
    data = open(path, "rb").read()

    def by_path():
        with velimage.open_video(path) as v:
            return sum(1 for _ in v)

    def by_bytesio():
        with velimage.open_video(io.BytesIO(data)) as v:
            return sum(1 for _ in v)

    t_path, _ = best(by_path)
    t_mem, _ = best(by_bytesio)
    row("%s: every frame from io.BytesIO" % label, t_mem, [("by path", t_path, "")], ">= 0.9x")


def frame_loop(label, path):
    def ours(copy):
        with velimage.open_video(path, copy=copy) as v:
            return sum(1 for _ in v)

    def own():
        r = vidreel.new_CAVIFileReader(path)
        for n in range(vidreel.CAVIFileReader_Frames(r)):
            vidreel.CAVIFileReader_GetFrameN(r, n)
        vidreel.delete_CAVIFileReader(r)

    # Interleaved, best of many: the three loops differ by less than a
    # shared machine's noise between runs.
    t_own = t_copy = t_view = float("inf")
    for _ in range(3):
        t_own = min(t_own, best(own)[0])
        t_copy = min(t_copy, best(lambda: ours(True))[0])
        t_view = min(t_view, best(lambda: ours(False))[0])
    row("%s: for frame in open_video(...)" % label, t_copy, [("vidreel's GetFrameN loop", t_own, "")],
        ">= 1.0x (was 0.70x)")
    row("%s: for frame in open_video(..., copy=False)" % label, t_view,
        [("vidreel's GetFrameN loop", t_own, "")], ">= 1.0x")


JOBS = ("seek", "first", "sorted", "deep", "memory", "loop")


def main():
    if sys.argv[1:2] == ["--first-call"]:  # one reader's first call, in this fresh process
        reader, path = sys.argv[2:4]
        job = first_hundred_jobs(path)[reader]
        start = time.perf_counter()
        job()
        print(time.perf_counter() - start)
        return
    jobs = set(JOBS)
    if "--jobs" in sys.argv:
        jobs = set(sys.argv[sys.argv.index("--jobs") + 1].split(","))
        if not jobs <= set(JOBS):
            sys.exit("--jobs takes some of %s" % ",".join(JOBS))
    folder = tempfile.mkdtemp(prefix="bench_api_")
    print("making clips in", folder)
    clips = {}

    def clip(name, args, frames, size):
        """The clip `name`, made at its first use."""
        if name not in clips:
            clips[name] = common.make_clip(os.path.join(folder, name), args, frames, size=size)
        return clips[name]

    h264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    h264_1080 = lambda: clip("h264_1080.mp4", h264 + ["-g", 600], 250, "1920x1080")
    h264_720 = lambda: clip("h264_720.mp4", h264 + ["-g", 250], 500, "1280x720")
    if "seek" in jobs:
        seek_jobs("1080p H.264 keyint 600", h264_1080())
        seek_jobs("720p H.264 keyint 250", h264_720())
    if "first" in jobs:
        first_hundred("720p H.264", h264_720())
    if "sorted" in jobs:
        sorted_random("720p H.264 keyint 250", h264_720())
    if "deep" in jobs and av is not None:
        deep("1080p HEVC 10-bit", clip("hevc10_1080.mkv", ["-c:v", "libx265", "-preset", "ultrafast",
                                                           "-x265-params", "log-level=none",
                                                           "-pix_fmt", "yuv420p10le"], 60, "1920x1080"))
    if "memory" in jobs:
        from_memory("720p H.264", h264_720())
    if "loop" in jobs:
        frame_loop("1080p MPEG-4", clip("mpeg4_1080.avi", ["-c:v", "mpeg4", "-q:v", 3], 150, "1920x1080"))

if __name__ == "__main__":
    main()
