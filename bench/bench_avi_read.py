"""Reading AVI frames: vidreel against OpenCV and PyAV on 1280 x 720 clips.

    ./bench/run.sh avi_read
    /usr/bin/python3 bench/bench_avi_read.py [BUILD_DIR] [--frames N] [--size WxH]
        [--readers vidreel,OpenCV,PyAV]

Makes four clips with Debian's ffmpeg (H.264 with B-frames and a 250-frame
keyframe interval, HEVC likewise in Matroska, MPEG-4 ASP (Xvid) with B-frames,
MJPEG), at 1280 x 720 unless --size names another size, then measures in one
run: reading every frame in order, and 200 frames in a random order (fixed
seed). OpenCV seeks with CAP_PROP_POS_FRAMES; PyAV seeks back to the keyframe
and decodes up to the frame. A random request counts as right when the frame
that came back is closest to the same reader's own frame of that number read
in order. Prints one table.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

from common import Vidreel, make_clip, pyav_video, thumb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CLIPS = [
    ("H.264, B-frames, keyint 250", "h264.avi",
     ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "250", "-pix_fmt", "yuv420p"]),
    ("HEVC, B-frames, keyint 250", "hevc.mkv",
     ["-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=none:keyint=250",
      "-pix_fmt", "yuv420p"]),
    ("MPEG-4 ASP, B-frames", "xvid.avi", ["-c:v", "mpeg4", "-vtag", "xvid", "-bf", "2", "-q:v", "4"]),
    ("MJPEG", "mjpeg.avi", ["-c:v", "mjpeg", "-q:v", "4"]),
]
RANDOM_REQUESTS = 200


def right_share(got, reference):
    ref = np.stack(reference)
    right = 0
    for n, t in got:
        dist = np.abs(ref - t).reshape(len(ref), -1).mean(axis=1)
        right += int(np.argmin(dist)) == n
    return right / len(got)


class Ours(Vidreel):
    name = "vidreel"

    def sequential(self, path, count):
        r = self.v.new_CAVIFileReader(path)
        start = time.perf_counter()
        for i in range(count):
            self.v.CAVIFileReader_GetFrameN(r, i)
        elapsed = time.perf_counter() - start
        self.v.delete_CAVIFileReader(r)
        r = self.v.new_CAVIFileReader(path)
        thumbs = [thumb(self.picture(self.v.CAVIFileReader_GetFrameN(r, i))) for i in range(count)]
        self.v.delete_CAVIFileReader(r)
        return count / elapsed, thumbs


class OpenCV:
    name = "OpenCV"

    def __init__(self, cv2):
        self.cv2 = cv2

    def sequential(self, path, count):
        cap = self.cv2.VideoCapture(path)
        frames = []
        start = time.perf_counter()
        for _ in range(count):
            ok, f = cap.read()
            if not ok:
                break
            frames.append(f)
            if len(frames) > 8:
                frames.clear()
        elapsed = time.perf_counter() - start
        cap.release()
        cap = self.cv2.VideoCapture(path)
        thumbs = []
        for _ in range(count):
            ok, f = cap.read()
            if not ok:
                break
            thumbs.append(thumb(f))
        cap.release()
        return count / elapsed, thumbs

    def random(self, path, order):
        cap = self.cv2.VideoCapture(path)
        got, elapsed = [], 0.0
        blank = None
        for n in order:
            start = time.perf_counter()
            cap.set(self.cv2.CAP_PROP_POS_FRAMES, n)
            ok, f = cap.read()
            elapsed += time.perf_counter() - start
            if not ok:
                f = blank if blank is not None else np.zeros((720, 1280, 3), np.uint8)
            blank = f
            got.append((n, thumb(f)))
        cap.release()
        return elapsed, got


class PyAV:
    name = "PyAV"

    def __init__(self, av):
        self.av = av

    def open(self, path):
        return pyav_video(self.av, path)

    def sequential(self, path, count):
        c, st = self.open(path)
        start = time.perf_counter()
        for i, f in enumerate(c.decode(st)):
            f.to_ndarray(format="bgr24")
            if i + 1 == count:
                break
        elapsed = time.perf_counter() - start
        c.close()
        c, st = self.open(path)
        thumbs = [thumb(f.to_ndarray(format="bgr24")) for f in c.decode(st)][:count]
        c.close()
        return count / elapsed, thumbs

    def random(self, path, order):
        # Keyframe slots from the index, as frame numbers (AVI decode times
        # count the frames; other containers' times are turned into them).
        c, st = self.open(path)
        frames_per_tick = float(st.time_base * st.average_rate)
        to_frame = lambda ts: int(round(ts * frames_per_tick))
        keys = [to_frame(p.dts) for p in c.demux(st) if p.is_keyframe and p.dts is not None]
        c.close()
        c, st = self.open(path)
        got, elapsed = [], 0.0
        for n in order:
            start = time.perf_counter()
            key = max((k for k in keys if k <= n), default=0)
            c.seek(int(round(key / frames_per_tick)), stream=st, backward=True, any_frame=False)
            picture, base, seen = None, None, 0
            for packet in c.demux(st):
                if base is None and packet.dts is not None:
                    base = to_frame(packet.dts)
                for f in packet.decode():
                    if base + seen == n:
                        picture = f.to_ndarray(format="bgr24")
                    seen += 1
                if picture is not None:
                    break
            elapsed += time.perf_counter() - start
            if picture is None:
                picture = np.zeros((720, 1280, 3), np.uint8)
            got.append((n, thumb(picture)))
        c.close()
        return elapsed, got


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"),
                    help="build folder whose python/ holds the modules (default build/)")
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--size", default="1280x720", help="frame size, e.g. 1920x1080")
    ap.add_argument("--readers", default="vidreel,OpenCV,PyAV", help="comma-separated subset")
    args = ap.parse_args()
    sys.path.insert(0, os.environ.get("VEL_MODULE_DIR", os.path.join(args.build, "python")))
    import av
    import cv2
    import pixelcore
    import vidreel

    readers = [r for r in (Ours(vidreel, pixelcore), OpenCV(cv2), PyAV(av))
               if r.name in args.readers.split(",")]
    tmp = tempfile.mkdtemp(prefix="bench_avi_read_")
    rows = []
    try:
        for label, name, codec in CLIPS:
            path = os.path.join(tmp, name)
            print("making %s ..." % label, file=sys.stderr)
            make_clip(path, codec, args.frames, args.size)
            rng = random.Random(20240601)
            order = [rng.randrange(args.frames) for _ in range(RANDOM_REQUESTS)]
            seq, rnd = {}, {}
            for r in readers:
                print("  %s ..." % r.name, file=sys.stderr)
                fps, thumbs = r.sequential(path, args.frames)
                seconds, got = r.random(path, order)
                seq[r.name] = fps
                rnd[r.name] = (len(order) / seconds, right_share(got, thumbs))
            rows.append((label, seq, rnd))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print("%d frames of %s per clip; %d random requests (fixed seed)" % (args.frames, args.size, RANDOM_REQUESTS))
    head = "%-28s %-10s %9s %9s %9s %10s %10s %8s %8s %8s"
    print(head % ("clip", "reading", "vidreel", "OpenCV", "PyAV", "x OpenCV", "x PyAV",
                  "right", "right CV", "right AV"))
    nan = float("nan")
    for label, seq, rnd in rows:
        s = {n: seq.get(n, nan) for n in ("vidreel", "OpenCV", "PyAV")}
        r = {n: rnd.get(n, (nan, nan)) for n in ("vidreel", "OpenCV", "PyAV")}
        print(head % (label, "in order", "%.1f" % s["vidreel"], "%.1f" % s["OpenCV"],
                      "%.1f" % s["PyAV"], "%.2f" % (s["vidreel"] / s["OpenCV"]),
                      "%.2f" % (s["vidreel"] / s["PyAV"]), "", "", ""))
        print(head % ("", "random", "%.1f" % r["vidreel"][0], "%.1f" % r["OpenCV"][0],
                      "%.1f" % r["PyAV"][0], "%.2f" % (r["vidreel"][0] / r["OpenCV"][0]),
                      "%.2f" % (r["vidreel"][0] / r["PyAV"][0]),
                      "%.0f%%" % (100 * r["vidreel"][1]), "%.0f%%" % (100 * r["OpenCV"][1]),
                      "%.0f%%" % (100 * r["PyAV"][1])))
    print("(frames per second; 'x' columns: vidreel's rate over the peer's, i.e. peer time / our"
          " time; 'right': share of random requests that returned the right frame)")


if __name__ == "__main__":
    main()
