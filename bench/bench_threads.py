"""Reading videos on threads: 1, 2 and 4 threads, each reading its own
1280 x 720 H.264 file from start to end, through vidreel, filmscan and
iterating velimage.open_video, against OpenCV and PyAV on threads and against
as many single-threaded ffmpeg processes decoding to BGR at once.

    ./bench/run.sh threads
    /usr/bin/python3 bench/bench_threads.py [BUILD_DIR] [--frames N] [--size WxH]
                                            [--decoder-threads N]

Makes four AVI files and four QuickTime movies with Debian's ffmpeg (H.264,
B-frames; one moving picture in four hues, so every file is different and
costs the same to decode), then for every reader and thread count starts the
threads together and measures the wall time until the last one ends. Prints
total frames per second, the speed-up over one thread and the cores the
process kept busy; goal: 4 threads at least 2.5x one thread (1.6x on 2 cores),
ahead of both peers.

The row "ffmpeg -threads 1" runs one `ffmpeg -threads 1 -pix_fmt bgr24 -f
null` per file at once and counts each one's own decoding time (its -benchmark
rtime, start-up left out). Goals for 4 threads: vidreel and velimage at least
0.95x the four ffmpegs and 1.1x OpenCV and PyAV; one reader alone as fast as
before the readers shared the cores.

The row "vidreel, processes" reads the same files in separate processes that
share nothing (no interpreter lock, no handle registry, no object locks), each
a lone reader that decodes on every core: what the machine gives readers that
do not share the cores out.

Then the share of its speed that a pure-Python thread keeps while one reader
reads on another thread (1.0: the reader never holds the interpreter lock).
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import common

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THREADS = (1, 2, 4)


def cores():
    """The cores this process may run on (taskset limits them)."""
    return len(os.sched_getaffinity(0))


def make_clip(path, index, frames, size):
    # The same moving picture turned to another hue per file: no file is a copy
    # of another, and each costs the same to decode, so the last thread to end
    # has done no more work than the first.
    common.make_clip(path, ["-vf", "hue=h=%d" % (90 * index), "-c:v", "libx264",
                            "-preset", "veryfast", "-bf", "3", "-g", "250",
                            "-pix_fmt", "yuv420p"], frames, size)


def vidreel_reader(vidreel):
    def read(path):
        reader = vidreel.new_CAVIFileReader(path)
        n = vidreel.CAVIFileReader_Frames(reader)
        for i in range(n):
            vidreel.CAVIFileReader_GetFrameN(reader, i)
        vidreel.delete_CAVIFileReader(reader)
        return n
    return read


def filmscan_reader(filmscan, pixelcore):
    def read(path):
        reader = filmscan.new_QTMovieReader()
        filmscan.SetupQTMovieReader(reader, path, pixelcore.VELIMAGE_BGR24, 0)
        n = 1
        while filmscan.QTMR_next(reader):
            n += 1
        filmscan.DisposeQTMovieReader(reader)
        return n
    return read


def opencv_reader(cv2):
    def read(path):
        cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
        n = 0
        while cap.read()[0]:
            n += 1
        cap.release()
        return n
    return read


def pyav_reader(av):
    def read(path):
        n = 0
        with av.open(path) as container:
            stream = container.streams.video[0]
            stream.thread_type = "AUTO"
            for frame in container.decode(stream):
                frame.to_ndarray(format="bgr24")
                n += 1
        return n
    return read


def velimage_reader(velimage):
    def read(path):
        n = 0
        with velimage.open_video(path) as video:
            for _ in video:
                n += 1
        return n
    return read


def run_ffmpeg(paths):
    """Total frames per second of one single-threaded ffmpeg per path decoding
    to BGR, started together: the frames over the longest decoding time that
    ffmpeg reports for itself."""
    children = [subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-benchmark",
                                  "-threads", "1", "-i", path, "-threads", "1",
                                  "-pix_fmt", "bgr24", "-f", "null", "-"],
                                 stderr=subprocess.PIPE, text=True) for path in paths]
    frames, longest = 0, 0.0
    for child in children:
        log = child.communicate()[1]
        if child.returncode:
            raise RuntimeError("ffmpeg failed: " + log[-500:])
        frames += int(re.findall(r"frame=\s*(\d+)", log)[-1])
        longest = max(longest, float(re.search(r"rtime=([0-9.]+)s", log).group(1)))
    return frames / longest


def cpu_seconds():
    """CPU time of every thread of this process so far."""
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def run_threads(read, paths):
    """Total frames per second of one thread per path, started together, and
    the cores the process kept busy meanwhile."""
    counts = [0] * len(paths)
    barrier = threading.Barrier(len(paths) + 1)

    def work(k):
        barrier.wait()
        counts[k] = read(paths[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(paths))]
    for t in threads:
        t.start()
    barrier.wait()
    start, cpu = time.perf_counter(), cpu_seconds()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    return sum(counts) / elapsed, (cpu_seconds() - cpu) / elapsed


def run_processes(build_dir, paths):
    """Total frames per second of one process per path, started together."""
    start = time.time() + 1.0  # every child has imported vidreel by then
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), build_dir,
                                  "--child", path, "--start", repr(start)],
                                 stdout=subprocess.PIPE, text=True) for path in paths]
    results = [child.communicate()[0].split() for child in children]
    if any(child.returncode for child in children):
        raise RuntimeError("a reading process failed")
    frames = sum(int(count) for count, _ in results)
    return frames / (max(float(end) for _, end in results) - start)


def child(path, start):
    """In a process of its own: reads path from the agreed start time and
    prints the frames read and the wall-clock time it ended."""
    import vidreel
    read = vidreel_reader(vidreel)
    read(path)  # the same warm-up the threads get
    time.sleep(max(0.0, start - time.time()))
    n = read(path)
    print(n, repr(time.time()))


def python_rate(seconds=0.3):
    """Loop turns per second of pure-Python work on this thread."""
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        n += 1
    return n / seconds


def python_share(read, path):
    """How much of its speed alone a pure-Python thread keeps while read runs."""
    alone = python_rate()
    rates = []
    t = threading.Thread(target=lambda: rates.append(python_rate()))
    reader = threading.Thread(target=lambda: [read(path) for _ in range(3)])
    reader.start()
    t.start()
    t.join()
    reader.join()
    return rates[0] / alone


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--size", default="1280x720",
                        help="below 320x240 the decoders run on one thread each")
    parser.add_argument("--decoder-threads", help="VEL_DECODER_THREADS for vidreel and "
                        "filmscan (the peers keep their own thread counts)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    if args.decoder_threads:
        os.environ["VEL_DECODER_THREADS"] = args.decoder_threads  # children inherit it
    if args.child:
        child(args.child, args.start)
        return
    import filmscan
    import pixelcore
    import velimage
    import vidreel

    peers = []
    try:
        import cv2
        peers.append(("OpenCV (AVI)", opencv_reader(cv2), "avi"))
    except ImportError:
        print("OpenCV not installed: left out")
    try:
        import av
        peers.append(("PyAV (AVI)", pyav_reader(av), "avi"))
    except ImportError:
        print("PyAV not installed: left out")

    work = tempfile.mkdtemp(prefix="bench_threads_")
    try:
        files = {"avi": [], "mov": []}
        for k in range(max(THREADS)):
            for ext in files:
                path = os.path.join(work, "clip%d.%s" % (k, ext))
                make_clip(path, k, args.frames, args.size)
                files[ext].append(path)
        vidreel.AVIFileInit()
        filmscan.DoQTInit()
        readers = [("vidreel (AVI)", vidreel_reader(vidreel), "avi"),
                   ("filmscan (movie)", filmscan_reader(filmscan, pixelcore), "mov"),
                   ("velimage (AVI)", velimage_reader(velimage), "avi")] + peers
        print("%d cores; %d frames of %s H.264 per file, one file per thread"
              % (cores(), args.frames, args.size))
        header = "%-18s" % "reader" + "".join("%16s" % ("%d thread%s fps" % (n, "s" if n > 1 else ""))
                                             for n in THREADS) + "%10s%10s" % ("2 x", "4 x") + \
            "%20s" % "cores busy 1/2/4"
        print(header)
        fps_at = {}

        def row(name, fps, busy):
            print("%-18s" % name + "".join("%16.0f" % f for f in fps) +
                  "%9.2fx%9.2fx" % (fps[1] / fps[0], fps[2] / fps[0]) +
                  "%20s" % ("/".join("%.1f" % b for b in busy) if busy else "-"))

        for name, read, ext in readers:
            read(files[ext][0])  # warm the file cache and the libraries
            runs = [run_threads(read, files[ext][:n]) for n in THREADS]
            fps_at[name] = [fps for fps, _ in runs]
            row(name, fps_at[name], [busy for _, busy in runs])
        ceiling = [run_processes(args.build_dir, files["avi"][:n]) for n in THREADS]
        row("vidreel, processes", ceiling, None)
        run_ffmpeg(files["avi"][:1])
        fps_at["ffmpeg"] = [run_ffmpeg(files["avi"][:n]) for n in THREADS]
        row("ffmpeg -threads 1", fps_at["ffmpeg"], None)
        print("a pure-Python thread keeps this share of its speed while one reader reads:")
        for name, read, ext in readers:
            print("  %-18s %.2f" % (name, python_share(read, files[ext][0])))
        vidreel.AVIFileExit()
        filmscan.QTCleanUp()
        goal = 2.5 if cores() >= 4 else 1.6
        ours = fps_at["vidreel (AVI)"]
        print("goal: 4 threads >= %.1fx one thread: vidreel %.2fx, filmscan %.2fx" % (
            goal, ours[2] / ours[0], fps_at["filmscan (movie)"][2] / fps_at["filmscan (movie)"][0]))
        print("4 processes sharing nothing / one vidreel thread: %.2fx; "
              "4 vidreel threads reach %.2f of 4 processes" % (ceiling[2] / ours[0], ours[2] / ceiling[2]))
        peer_names = [name for name, _, _ in peers]
        for ours_name in ("vidreel (AVI)", "velimage (AVI)"):
            print("at 4 threads %s / four ffmpeg -threads 1: %.2fx (goal 0.95x)%s" % (
                ours_name, fps_at[ours_name][2] / fps_at["ffmpeg"][2],
                "".join("; / %s %.2fx" % (name, fps_at[ours_name][2] / fps_at[name][2])
                        for name in peer_names)) + " (goal 1.1x)")
        if peer_names:
            faster = max(fps_at[name][0] for name in peer_names)
            print("one reader alone: vidreel / the faster peer %.2fx, velimage %.2fx" % (
                ours[0] / faster, fps_at["velimage (AVI)"][0] / faster))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
