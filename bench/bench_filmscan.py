"""Movie reading: filmscan stepping and jumping against PyAV on 1280 x 720 movies.

    /usr/bin/python3 bench/bench_filmscan.py [BUILD_DIR] [--frames N]

Makes three movies with Debian's ffmpeg (H.264 with B-frames and a 250-frame
keyframe interval in .mp4 and .mov, MJPEG in .mov), then measures in one run:
stepping through every frame with QTMR_next against PyAV decoding the same
frames to the same pixel format (RGB; PyAV with its own threading or with frame
threads, whichever is faster); stepping backward through 250 frames
with QTMR_prev; 200 QTMR_goto calls to random times (fixed seed). Every frame
that filmscan shows is checked, outside the timed runs, against PyAV's frame
for that time (byte for byte, by digest). Each rate is the best of three runs.
The memory column is the growth of
the process's resident set over the whole run of a movie after its first
forward pass. Prints one table; goals: forward at least as fast as PyAV,
backward at least a third of forward, every frame exact.
"""
import argparse
import bisect
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

import common

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

X264 = ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "250", "-keyint_min", "250",
        "-sc_threshold", "0", "-pix_fmt", "yuv420p"]
MOVIES = [
    ("H.264 .mp4", "h264.mp4", X264),
    ("H.264 .mov", "h264.mov", X264),
    ("MJPEG .mov", "mjpeg.mov", ["-c:v", "mjpeg", "-q:v", "4"]),
]
BACKWARD_STEPS = 250
RANDOM_GOTOS = 200
RGB24 = 0x8002
ROUNDS = 3  # each rate is the best of this many runs: the machine may be busy


def rss_mb():
    return common.rss_bytes() / 2 ** 20


def pyav_decode(av, path, thread_type):
    with av.open(path) as container:
        stream = container.streams.video[0]
        if thread_type:
            stream.thread_type = thread_type
        start = time.perf_counter()
        frames = [(f.pts, f.to_ndarray(format="rgb24")) for f in container.decode(stream)]
        return time.perf_counter() - start, frames, stream.time_base


def pyav_pass(av, path):
    """Decodes every frame to RGB, with PyAV's own threading and with frame threads
    as well, and keeps the faster; returns (fps, digests, time values, time scale)."""
    elapsed, frames, tb = pyav_decode(av, path, None)
    for thread_type in ["AUTO", None] * ROUNDS:
        elapsed = min(elapsed, pyav_decode(av, path, thread_type)[0])
    origin = min(0, frames[0][0])
    values = [(pts - origin) * tb.numerator for pts, _ in frames]
    digests = [hashlib.blake2b(img.tobytes(), digest_size=16).digest() for _, img in frames]
    return len(frames) / elapsed, digests, values, tb.denominator


class Reader:
    def __init__(self, filmscan, pixelcore, path):
        self.f, self.p = filmscan, pixelcore
        self.r = filmscan.new_QTMovieReader()
        if not filmscan.SetupQTMovieReader(self.r, path, RGB24, 0):
            raise SystemExit("filmscan cannot open %s" % path)
        self.image = filmscan.QTMovieReader_vimg_get(self.r)

    def digest(self):
        return hashlib.blake2b(self.p.VelImage2pystring(self.image), digest_size=16).digest()

    def close(self):
        self.f.DisposeQTMovieReader(self.r)


def run_movie(filmscan, pixelcore, av, path):
    av_fps, digests, values, scale = pyav_pass(av, path)
    ticks_per_ms = scale * 0.001
    n = len(digests)
    reader = Reader(filmscan, pixelcore, path)
    f, r = filmscan, reader.r
    wrong = 0

    # Forward from the first frame: timed (best of ROUNDS), then checked.
    forward = 0.0
    for _ in range(ROUNDS):
        f.QTMR_goto(r, 0)
        start = time.perf_counter()
        steps = 0
        while f.QTMR_next(r):
            steps += 1
        forward = max(forward, steps / (time.perf_counter() - start))
    rss_after_first = rss_mb()
    f.QTMR_goto(r, 0)
    for i in range(n):
        wrong += reader.digest() != digests[i]
        if f.QTMR_next(r) != (i + 1 < n):
            wrong += 1

    # Backward from the last frame: timed, then checked.
    last_ms = int(values[-1] * (1.0 / ticks_per_ms))
    count = min(BACKWARD_STEPS, n - 1)
    # A time inside the last frame; the first step back lands on its start.
    backward = 0.0
    for _ in range(ROUNDS):
        f.QTMR_goto(r, last_ms + 1)
        f.QTMR_prev(r)
        start = time.perf_counter()
        for _ in range(count):
            f.QTMR_prev(r)
        backward = max(backward, count / (time.perf_counter() - start))
    f.QTMR_goto(r, last_ms + 1)
    f.QTMR_prev(r)
    for k in range(count):
        f.QTMR_prev(r)
        wrong += reader.digest() != digests[n - 2 - k]

    # Random times: timed, then the same times checked.
    duration = f.QTMovieReader_duration_get(r)
    rng = random.Random(20240601)
    times = [rng.randrange(duration) for _ in range(RANDOM_GOTOS)]
    start = time.perf_counter()
    for ms in times:
        f.QTMR_goto(r, ms)
    gotos = RANDOM_GOTOS / (time.perf_counter() - start)
    for ms in times:
        f.QTMR_goto(r, ms)
        value = int(ms * ticks_per_ms)
        wrong += reader.digest() != digests[bisect.bisect_right(values, value) - 1]

    growth = rss_mb() - rss_after_first
    reader.close()
    checked = n + count + RANDOM_GOTOS
    return dict(n=n, av=av_fps, forward=forward, backward=backward, gotos=gotos,
                exact="%d/%d" % (checked - wrong, checked), growth=growth)


def module_dir(build):
    python = os.path.join(build, "python")
    return python if os.path.isdir(python) else build


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=os.environ.get(
        "VEL_MODULE_DIR", os.path.join(ROOT, "build", "python")))
    ap.add_argument("--frames", type=int, default=300)
    args = ap.parse_args()
    sys.path.insert(0, module_dir(args.build))
    import av
    import filmscan
    import pixelcore

    if not filmscan.DoQTInit():
        raise SystemExit("the movie services did not start")
    tmp = tempfile.mkdtemp(prefix="bench_filmscan_")
    rows = []
    try:
        for label, name, codec in MOVIES:
            path = os.path.join(tmp, name)
            print("making %s ..." % label, file=sys.stderr)
            common.make_clip(path, codec, args.frames)
            rows.append((label, run_movie(filmscan, pixelcore, av, path)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        filmscan.QTCleanUp()

    head = "%-11s %7s %8s %8s %8s %8s %9s %8s %10s %8s"
    print()
    print("%d frames of 1280 x 720 per movie, RGB; %d backward steps, %d random gotos (fixed seed)"
          % (args.frames, BACKWARD_STEPS, RANDOM_GOTOS))
    print(head % ("movie", "forward", "PyAV", "x PyAV", "backward", "x fwd", "goto", "exact",
                  "RSS +MB", "goals"))
    for label, m in rows:
        ok = m["forward"] >= m["av"] and m["backward"] >= m["forward"] / 3
        ok = ok and m["exact"].split("/")[0] == m["exact"].split("/")[1]
        print(head % (label, "%.1f" % m["forward"], "%.1f" % m["av"],
                      "%.2f" % (m["forward"] / m["av"]), "%.1f" % m["backward"],
                      "%.2f" % (m["backward"] / m["forward"]), "%.1f" % m["gotos"], m["exact"],
                      "%.1f" % m["growth"], "met" if ok else "MISSED"))
    print("(frames per second; 'x PyAV': filmscan forward over PyAV; 'x fwd': backward over"
          " forward; goals: x PyAV >= 1, x fwd >= 0.33, every frame exact)")


if __name__ == "__main__":
    main()
