"""Pixel operations on a 1920 x 1080 image: ours against memcpy, numpy and OpenCV.

Run: ./bench/run.sh core   (builds first). Prints one table; ratios are peer
time / our time, so above 1 means we are faster.
"""
import os
import subprocess
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:  # the table says so
    cv2 = None

W, H = 1920, 1080


def best(fn, rounds=50):
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def ours(build_dir):
    out = subprocess.run([os.path.join(build_dir, "bench", "core_bench")], check=True,
                         capture_output=True, text=True).stdout
    return {name: float(sec) for name, _, sec in (line.split() for line in out.splitlines())}


def peers():
    bgr = np.random.default_rng(1).integers(0, 256, (H, W, 3), dtype=np.uint8)
    gray = bgr[:, :, 0].copy()
    out = np.empty_like(bgr)
    p = {
        "FlipVelImage": {"numpy": lambda: np.copyto(out, bgr[::-1])},
        "FlipCopyVelImage": {"numpy": lambda: np.copyto(out, bgr[::-1])},
        "SwapVelImageRB": {"numpy": lambda: np.copyto(out, bgr[:, :, ::-1])},
        "GrayToRGBVelImage": {"numpy": lambda: np.copyto(out, gray[:, :, None])},
        "AllocateVelImage": {"numpy": lambda: np.full((H, W, 3), 0x7F, np.uint8)},
    }
    if cv2 is not None:
        p["FlipVelImage"]["OpenCV"] = lambda: cv2.flip(bgr, 0, dst=out)
        p["FlipCopyVelImage"]["OpenCV"] = lambda: cv2.flip(bgr, 0, dst=out)
        p["SwapVelImageRB"]["OpenCV"] = lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB, dst=out)
        p["GrayToRGBVelImage"]["OpenCV"] = lambda: cv2.cvtColor(gray, cv2.COLOR_GRAY2BGR, dst=out)
        p["AllocateVelImage"]["OpenCV"] = lambda: np.full((H, W, 3), 0x7F, np.uint8)
    res = {op: {name: best(fn) for name, fn in fns.items()} for op, fns in p.items()}
    if cv2 is not None:  # like for like: our operations run on one thread
        threads = cv2.getNumThreads()
        cv2.setNumThreads(1)
        for op, fns in p.items():
            res[op]["OpenCV 1T"] = best(fns["OpenCV"])
        cv2.setNumThreads(threads)
    return res


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    mine = ours(build_dir)
    others = peers()
    memcpy = mine.pop("memcpy")
    print("%-20s %10s %12s %12s %12s %12s" % ("operation (1920x1080)", "ours ms", "memcpy/ours",
                                               "numpy/ours", "OpenCV/ours", "OpenCV1T/ours"))
    for op, t in mine.items():
        row = others.get(op, {})
        fmt = lambda k: "%12.2f" % (row[k] / t) if k in row else "%12s" % "n/a"
        print("%-20s %10.3f %12.2f %s %s %s" % (op, t * 1e3, memcpy / t, fmt("numpy"), fmt("OpenCV"),
                                                fmt("OpenCV 1T")))
    print("goal: memcpy/ours >= 0.67 (within 1.5x of memcpy) and OpenCV/ours >= 1;")
    print("ours run on one thread, OpenCV on %s (OpenCV1T: one thread)"
          % (cv2.getNumThreads() if cv2 else "n/a"))


if __name__ == "__main__":
    main()
