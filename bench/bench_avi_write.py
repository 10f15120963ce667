"""vidreel's AVI writer against cv2.VideoWriter: 300 frames of 1280 x 720 with
Motion JPEG, MPEG-4 Part 2 and uncompressed, in one run.

Both writers get the same BGR pictures (a few frames of ffmpeg's testsrc2,
used in turn) and the same four-character code; the time runs from making the
writer to closing it, so the finished file is on disk. Our images are filled
before the clock starts, as cv2's numpy arrays are. Files go to /dev/shm
where there is one, so the table compares the writers rather than the disk
(uncompressed, we write BI_RGB rows, 2.7 MB a frame; cv2's "0" is I420, half
that); set TMPDIR to measure elsewhere.

Speed ratio = cv2's time / vidreel's time: above 1 means vidreel is faster.
Goal: at least 1 for each compressor.

Run: ./bench/run.sh avi_write   (builds first), or
     /usr/bin/python3 bench/bench_avi_write.py [build dir]
The exit status is 0 either way; the last line says whether the goal was met.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
sys.path.insert(0, os.environ.get("VEL_MODULE_DIR", os.path.join(BUILD_DIR, "python")))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import pixelcore as pc  # noqa: E402
import vidreel as vr  # noqa: E402

W, H, FRAMES, FPS = 1280, 720, 300, 25.0
DISTINCT = 8
ROUNDS = 3

# name, our code, cv2's code (cv2 takes 0 for uncompressed AVI as we do).
CASES = [
    ("Motion JPEG", "MJPG", "MJPG"),
    ("MPEG-4 Part 2", "XVID", "XVID"),
    ("uncompressed", 0, 0),
]


def fourcc(code):
    return 0 if code == 0 else struct.unpack("<I", code.encode())[0]


def pictures():
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % (W, H),
         "-frames:v", str(DISTINCT), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
        capture_output=True, check=True).stdout
    return list(np.frombuffer(raw, np.uint8).reshape(DISTINCT, H, W, 3))


def images(pics):
    out = []
    for pic in pics:
        im = pc.CreateVelImage(W, H, pc.VELIMAGE_BGR24, 8, pc.VELIMAGE_ORIGIN_TL, 4, 1)
        pc.pystring2VelImage(im, pic.tobytes())  # 1280 * 3 is a multiple of 4: no padding
        out.append(im)
    return out


def time_ours(path, code, ims):
    t0 = time.perf_counter()
    writer = vr.new_CAVIFileWriter(path, W, H, FPS, fourcc(code))
    for i in range(FRAMES):
        if vr.CAVIFileWriter_AppendFrame(writer, ims[i % len(ims)]) != 1:
            raise RuntimeError("vidreel refused frame %d" % i)
    vr.delete_CAVIFileWriter(writer)
    return time.perf_counter() - t0


def time_cv2(path, code, pics):
    t0 = time.perf_counter()
    cc = 0 if code == 0 else cv2.VideoWriter_fourcc(*code)
    writer = cv2.VideoWriter(path, cv2.CAP_FFMPEG, cc, FPS, (W, H))
    if not writer.isOpened():
        raise RuntimeError("cv2 cannot write %r" % (code,))
    for i in range(FRAMES):
        writer.write(pics[i % len(pics)])
    writer.release()
    return time.perf_counter() - t0


def main():
    pics = pictures()
    ims = images(pics)
    met = True
    rows = []
    where = os.environ.get("TMPDIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        ours_path, cv2_path = os.path.join(tmp, "ours.avi"), os.path.join(tmp, "cv2.avi")
        try:
            for name, code, cv_code in CASES:
                t_ours = min(time_ours(ours_path, code, ims) for _ in range(ROUNDS))
                t_cv2 = min(time_cv2(cv2_path, cv_code, pics) for _ in range(ROUNDS))
                ratio = t_cv2 / t_ours
                met = met and ratio >= 1.0
                rows.append((name, str(code).strip() if code else "0", t_ours, t_cv2, ratio,
                             os.path.getsize(ours_path), os.path.getsize(cv2_path)))
        finally:
            for im in ims:
                pc.DisposeVelImage(im)
    print("%d frames of %d x %d, best of %d runs" % (FRAMES, W, H, ROUNDS))
    print("%-14s %-5s %10s %10s %8s %12s %12s" % ("compressor", "code", "vidreel s", "cv2 s",
                                               "ratio", "vidreel MB", "cv2 MB"))
    for name, code, t_ours, t_cv2, ratio, s_ours, s_cv2 in rows:
        print("%-14s %-5s %10.3f %10.3f %8.2f %12.1f %12.1f" % (
            name, code, t_ours, t_cv2, ratio, s_ours / 1e6, s_cv2 / 1e6))
    print("goal (ratio >= 1 for each): %s" % ("met" if met else "NOT met"))


if __name__ == "__main__":
    main()
