"""Reading videos on threads: 1, 2 and 4 threads, each reading its own
1280 x 720 H.264 file from start to end, against OpenCV and PyAV on threads.

    ./bench/run.sh threads
    /usr/bin/python3 bench/bench_threads.py [BUILD_DIR] [--frames N] [--size WxH]

Makes four AVI files and four QuickTime movies with Debian's ffmpeg (H.264,
B-frames, each a different picture), then for every reader and thread count
starts the threads together and measures the wall time until the last one
ends. Prints total frames per second and the speed-up over one thread; goal:
4 threads at least 2.5x one thread (1.6x on 2 cores), ahead of both peers.
Then the share of its speed that a pure-Python thread keeps while one reader
reads on another thread (1.0: the reader never holds the interpreter lock).
"""
import argparse
import os
import shutil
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
    # A different source picture per file, so no file is a copy of another.
    source = ["testsrc2", "smptehdbars", "rgbtestsrc", "mandelbrot"][index % 4]
    common.make_clip(path, ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "250",
                            "-pix_fmt", "yuv420p"], frames, size, source)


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


def run_threads(read, paths):
    """Total frames per second of one thread per path, started together."""
    counts = [0] * len(paths)
    barrier = threading.Barrier(len(paths) + 1)

    def work(k):
        barrier.wait()
        counts[k] = read(paths[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(paths))]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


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
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    import filmscan
    import pixelcore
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
                   ("filmscan (movie)", filmscan_reader(filmscan, pixelcore), "mov")] + peers
        print("%d cores; %d frames of %s H.264 per file, one file per thread"
              % (cores(), args.frames, args.size))
        header = "%-18s" % "reader" + "".join("%16s" % ("%d thread%s fps" % (n, "s" if n > 1 else ""))
                                             for n in THREADS) + "%10s%10s" % ("2 x", "4 x")
        print(header)
        fps_at = {}
        for name, read, ext in readers:
            read(files[ext][0])  # warm the file cache and the libraries
            fps = [run_threads(read, files[ext][:n]) for n in THREADS]
            fps_at[name] = fps
            print("%-18s" % name + "".join("%16.0f" % f for f in fps) +
                  "%9.2fx%9.2fx" % (fps[1] / fps[0], fps[2] / fps[0]))
        print("a pure-Python thread keeps this share of its speed while one reader reads:")
        for name, read, ext in readers:
            print("  %-18s %.2f" % (name, python_share(read, files[ext][0])))
        vidreel.AVIFileExit()
        filmscan.QTCleanUp()
        goal = 2.5 if cores() >= 4 else 1.6
        ours = fps_at["vidreel (AVI)"]
        print("goal: 4 threads >= %.1fx one thread: vidreel %.2fx, filmscan %.2fx" % (
            goal, ours[2] / ours[0], fps_at["filmscan (movie)"][2] / fps_at["filmscan (movie)"][0]))
        for name, _, _ in peers:
            print("at 4 threads vidreel / %s: %.2fx" % (name, ours[2] / fps_at[name][2]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
