"""Frames into numpy: what a frame costs beyond its decoding, through velimage
and the modules, against cv2.VideoCapture.read().

    ./bench/run.sh numpy
    /usr/bin/python3 bench/bench_numpy.py [BUILD_DIR] [--frames N]

Makes 1280 x 720 clips with Debian's ffmpeg (uncompressed BGR, where decoding
is nearly free and copies show, and MJPEG), then reads every frame in order:
vidreel alone (decoding into the reader's image, no numpy), velimage with
copy=False (a view: no copy), velimage with copy=True (one copy), the old route
through VelImage2pystring (bytes, then a writable array: two copies), and
OpenCV's read(). One copy of a frame into a new array is the unit of the
extra column. The
view's sharing of the reader's memory is checked, not assumed.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

CLIPS = [("uncompressed BGR", "raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"]),
         ("MJPEG", "mjpeg.avi", ["-c:v", "mjpeg", "-q:v", "4"])]


def make_clip(path, args, frames):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25", "-frames:v", str(frames), *args, path],
                   check=True)


def per_frame(read, count, rounds=3):
    """Best of a few rounds: seconds per frame."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        read(count)
        best = min(best, (time.perf_counter() - start) / count)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--frames", type=int, default=120)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    import cv2
    import pixelcore as pc
    import velimage
    import vidreel as vr

    # The unit: one copy of a frame into a new array (allocation included, as
    # every road that hands out a new frame pays it).
    src = np.ones((720, 1280, 3), np.uint8)
    copy_cost = min(timeit(lambda: src.copy()) for _ in range(5))

    with tempfile.TemporaryDirectory() as folder:
        rows = []
        for label, name, codec in CLIPS:
            path = os.path.join(folder, name)
            make_clip(path, codec, args.frames)
            reader = vr.new_CAVIFileReader(path, pc.VELIMAGE_BGR24)
            video = velimage.open_video(path, order="bgr", copy=False)
            copying = velimage.open_video(path, order="bgr")
            first, second = video[0], video[1]
            assert np.shares_memory(first, second), "copy=False must view the reader's image"
            assert not np.shares_memory(copying[0], copying[1])

            def modules(n):
                for i in range(n):
                    vr.CAVIFileReader_GetFrameN(reader, i)

            def view(n):
                for i in range(n):
                    video[i]

            def copy(n):
                for i in range(n):
                    copying[i]

            def through_bytes(n):
                for i in range(n):
                    image = vr.CAVIFileReader_GetFrameN(reader, i)
                    data = np.frombuffer(pc.VelImage2pystring(image), np.uint8)
                    data.reshape(720, 1280, 3).copy()

            def opencv(n):
                cap = cv2.VideoCapture(path)
                for _ in range(n):
                    cap.read()
                cap.release()

            decode = per_frame(modules, args.frames)
            for what, read in [("vidreel, no numpy", modules), ("velimage copy=False", view),
                               ("velimage copy=True", copy), ("VelImage2pystring + copy", through_bytes),
                               ("cv2.VideoCapture.read()", opencv)]:
                t = decode if read is modules else per_frame(read, args.frames)
                rows.append((label, what, t * 1000, (t - decode) / copy_cost))
            vr.delete_CAVIFileReader(reader)
            video.close()
            copying.close()

    print("one copy of a 1280 x 720 BGR frame into a new array: %.3f ms" % (copy_cost * 1000))
    print("%-18s %-26s %10s %22s" % ("clip", "road", "ms/frame", "extra over vidreel, copies"))
    for label, what, ms, extra in rows:
        print("%-18s %-26s %10.3f %22.2f" % (label, what, ms, extra))


def timeit(fn, n=20):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


if __name__ == "__main__":
    main()
