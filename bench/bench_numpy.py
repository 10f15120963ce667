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
extra column. That copy=False gives views of one buffer (the video's own,
which the decoder's converter fills) is checked, not assumed.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

import common

CLIPS = [("uncompressed BGR", "raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"]),
         ("MJPEG", "mjpeg.avi", ["-c:v", "mjpeg", "-q:v", "4"])]


def per_frame(read, count, rounds=3):
    """Best of a few rounds: seconds per frame."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        read(count)
        best = min(best, (time.perf_counter() - start) / count)
    return best


def median_step(reader, count, vr, step):
    """Median seconds of step(image) right after each frame is decoded."""
    times = []
    for i in range(count):
        image = vr.CAVIFileReader_GetFrameN(reader, i)
        start = time.perf_counter()
        step(image)
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--frames", type=int, default=150)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    import cv2
    import pixelcore as pc
    import velimage
    import vidreel as vr

    def view(image):
        return np.asarray(pc.VelImage2memoryview(image))

    def through_bytes(image):  # the old road: bytes, then a writable array
        return np.frombuffer(pc.VelImage2pystring(image), np.uint8).reshape(720, 1280, 3).copy()

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for label, name, codec in CLIPS:
            path = os.path.join(folder, name)
            common.make_clip(path, codec, args.frames, scroll=False)
            reader = vr.new_CAVIFileReader(path, pc.VELIMAGE_BGR24)
            with velimage.open_video(path, order="bgr", copy=False) as video:
                assert np.shares_memory(video[0], video[1]), "copy=False must view the video's one frame buffer"
            # What turning a decoded frame into an array costs, measured on the hot frame.
            steps = {"view": median_step(reader, args.frames, vr, view),
                     "copy": median_step(reader, args.frames, vr, lambda im: np.array(view(im))),
                     "bytes": median_step(reader, args.frames, vr, through_bytes)}
            cap = cv2.VideoCapture(path)
            retrieve = []
            for _ in range(args.frames):
                cap.grab()
                start = time.perf_counter()
                cap.retrieve()
                retrieve.append(time.perf_counter() - start)
            cap.release()
            steps["cv2"] = float(np.median(retrieve))

            def modules(n):
                for i in range(n):
                    vr.CAVIFileReader_GetFrameN(reader, i)

            videos = {copy: velimage.open_video(path, order="bgr", copy=copy) for copy in (False, True)}

            def opened(copy):
                def read(n):
                    video = videos[copy]
                    for i in range(n):
                        video[i]
                return read

            def opencv(n):
                cap = cv2.VideoCapture(path)
                for _ in range(n):
                    cap.read()
                cap.release()

            unit = steps["copy"] - steps["view"]
            for what, read, step in [
                    ("vidreel, no numpy", modules, None),
                    ("velimage copy=False", opened(False), "view"),
                    ("velimage copy=True", opened(True), "copy"),
                    ("VelImage2pystring + copy", None, "bytes"),
                    ("cv2 read() (retrieve)", opencv, "cv2")]:
                whole = per_frame(read, args.frames) * 1000 if read else float("nan")
                to_numpy = steps[step] * 1000 if step else 0.0
                copies = (steps[step] - steps["view"]) / unit if step else 0.0
                rows.append((label, what, whole, to_numpy, copies))
            vr.delete_CAVIFileReader(reader)
            for video in videos.values():
                video.close()

    print("%-18s %-26s %12s %14s %16s" % ("clip", "road", "ms/frame", "to numpy, ms", "frame copies"))
    for label, what, whole, to_numpy, copies in rows:
        print("%-18s %-26s %12.3f %14.3f %16.1f" % (label, what, whole, to_numpy, copies))
    print("frame copies: the step's cost over the view's, in units of one copy of the frame")
    print("(copy=True less copy=False); cv2's step is retrieve(), its conversion into a new array.")


def timeit(fn, n=20):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


if __name__ == "__main__":
    main()
