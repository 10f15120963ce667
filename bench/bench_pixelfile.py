"""pixelfile against OpenCV and Pillow: load and save of a 1920 x 1080 picture
(or another size: VEL_BENCH_SIZE=4000x3000 for 12 MP) as JPEG and PNG, in one run.

Load: file -> BGR bytes in memory (LoadVelImage; cv2.imread; Pillow decode
and tobytes("raw", "BGR")). Save: the same BGR pixels -> file, each library
at its default and at matched settings (PNG zlib level 1, 6, 9; JPEG quality
75 and 90 with 4:2:0 chroma); pixelfile's settings are FreeImage save flags
given as SaveVelImage's third argument. The source files are written by Pillow.

Speed ratio = other library's time / pixelfile's time: above 1 means pixelfile
is faster. Goals: load ratio against cv2 at least 0.9 for JPEG and PNG; the
default PNG save at least as fast as cv2.imwrite's default, with files at most
10 % larger than FreeImage's level 6 (the default before).

Loads at 12 MP (4000 x 3000) too, through the decoder process: goal at
least 1.0x cv2.imread for JPEG and PNG. The cost of the decoder process on a
64 x 64 PNG (goal at most 1 ms over the load in the interpreter's process;
measured when the build has its test hooks, which give that load). 1 and 4
threads loading 1920 x 1080 JPEGs, each its own file: goal 4 threads at
least 2.5x one thread (run on 4 cores: taskset -c 0-3).

Run: ./bench/run.sh pixelfile   (builds first), or
     /usr/bin/python3 bench/bench_pixelfile.py [build dir]
The exit status is 0 either way; the last line says whether the goal was met.
"""
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
sys.path.insert(0, os.environ.get("VEL_MODULE_DIR", os.path.join(BUILD_DIR, "python")))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import pixelcore as pc  # noqa: E402
import pixelfile as pf  # noqa: E402

WIDTH, HEIGHT = (int(v) for v in os.environ.get("VEL_BENCH_SIZE", "1920x1080").split("x"))
LOAD_GOAL = 0.9


def picture(width=WIDTH, height=HEIGHT):
    """Smooth gradients, edges and some grain: neither trivial nor pure noise."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    r = 128 + 100 * np.sin(xx / 97.0) * np.cos(yy / 61.0)
    g = 255 * xx / width
    b = np.where(((xx // 160) + (yy // 120)) % 2 == 0, 200.0, 60.0)
    grain = np.random.default_rng(0).normal(0, 6, (height, width, 1))
    rgb = np.dstack([r, g, b]) + grain
    return np.clip(rgb, 0, 255).astype(np.uint8)


def best_ms(fn, repeat):
    fn()  # warm caches and the file system
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1000 * min(times)


def pixelfile_load(path, load=pf.LoadVelImage):
    def run():
        image = load(path)
        assert image is not None
        pc.DisposeVelImage(image, pc.VELIMAGE_ALL)
    return run


def cv2_load(path):
    def run():
        assert cv2.imread(path, cv2.IMREAD_COLOR) is not None
    return run


def pil_load(path):
    def run():
        with Image.open(path) as im:
            im.convert("RGB").tobytes("raw", "BGR")
    return run


def pixelfile_save(path, image, flags):
    def run():
        assert pf.SaveVelImage(path, image, *flags) == 1
    return run


def cv2_save(path, bgr, params):
    def run():
        assert cv2.imwrite(path, bgr, params)
    return run


def pil_save(path, bgr, options):
    def run():
        Image.frombuffer("RGB", (WIDTH, HEIGHT), bgr.tobytes(), "raw", "BGR", 0, 1).save(path, **options)
    return run


LOADS = [("jpg", 15), ("png", 5)]  # extension, repeats

# FreeImage save flags (FreeImage.h): PNG_Z_* is the zlib level; a JPEG
# quality from 1 to 100 may be given as the number itself.
JPEG_SUBSAMPLING_420 = 0x4000
SAVES = [  # job, extension, pixelfile flags (none: default), cv2 parameters, Pillow options, repeats
    ("png default", "png", (), [], {}, 5),
    ("png zlib 1", "png", (1,), [cv2.IMWRITE_PNG_COMPRESSION, 1], {"compress_level": 1}, 5),
    ("png zlib 6", "png", (6,), [cv2.IMWRITE_PNG_COMPRESSION, 6], {"compress_level": 6}, 3),
    ("png zlib 9", "png", (9,), [cv2.IMWRITE_PNG_COMPRESSION, 9], {"compress_level": 9}, 3),
    ("jpg default", "jpg", (), [], {}, 15),
    ("jpg q75", "jpg", (75 | JPEG_SUBSAMPLING_420,), [cv2.IMWRITE_JPEG_QUALITY, 75],
     {"quality": 75, "subsampling": 2}, 15),
    ("jpg q90", "jpg", (90 | JPEG_SUBSAMPLING_420,), [cv2.IMWRITE_JPEG_QUALITY, 90],
     {"quality": 90, "subsampling": 2}, 15),
]


def main():
    rgb = picture()
    bgr = np.ascontiguousarray(rgb[:, :, ::-1])
    image = pc.CreateVelImage(WIDTH, HEIGHT, pc.VELIMAGE_BGR24)
    pc.pystring2VelImage(image, bgr.tobytes())
    rows = []
    load_missed = False
    sizes_by_job, times_by_job = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        for ext, repeat in LOADS:
            src = os.path.join(tmp, "source." + ext)
            Image.fromarray(rgb).save(src, **({"quality": 90} if ext == "jpg" else {}))
            load = [best_ms(f(src), repeat) for f in (pixelfile_load, cv2_load, pil_load)]
            rows.append(("load " + ext, load, None))
            load_missed |= load[1] / load[0] < LOAD_GOAL
        for job, ext, flags, cv2_params, pil_options, repeat in SAVES:
            out = [os.path.join(tmp, "%s.%s" % (who, ext)) for who in ("pf", "cv2", "pil")]
            save = [best_ms(pixelfile_save(out[0], image, flags), repeat),
                    best_ms(cv2_save(out[1], bgr, cv2_params), repeat),
                    best_ms(pil_save(out[2], bgr, pil_options), repeat)]
            sizes = [os.path.getsize(p) // 1024 for p in out]
            rows.append(("save " + job, save, sizes))
            sizes_by_job[job], times_by_job[job] = sizes, save
    pc.DisposeVelImage(image, pc.VELIMAGE_ALL)

    print("%dx%d BGR, best of several runs, times in ms" % (WIDTH, HEIGHT))
    print("%-17s %10s %8s %8s %10s %10s  %s" % ("job", "pixelfile", "cv2", "Pillow",
                                                "vs cv2", "vs Pillow", "file KiB (pf/cv2/PIL)"))
    for job, (t_pf, t_cv2, t_pil), sizes in rows:
        print("%-17s %10.2f %8.2f %8.2f %9.2fx %9.2fx  %s" % (
            job, t_pf, t_cv2, t_pil, t_cv2 / t_pf, t_pil / t_pf,
            "" if sizes is None else "/".join(map(str, sizes))))
    print("load goal: at least %.1fx the speed of cv2.imread for JPEG and PNG: %s"
          % (LOAD_GOAL, "missed" if load_missed else "met"))
    png_ratio = times_by_job["png default"][1] / times_by_job["png default"][0]
    png_growth = sizes_by_job["png default"][0] / sizes_by_job["png zlib 6"][0]
    print("PNG default goal: at least 1x cv2.imwrite's default (%.2fx), file at most 1.10x "
          "FreeImage's level 6 (%.2fx): %s" % (png_ratio, png_growth,
                                               "met" if png_ratio >= 1 and png_growth <= 1.10 else "missed"))


def wall_and_threads():
    """12 MP loads against cv2, the decoder process's cost on a small PNG,
    and JPEG loads on 1 and 4 threads."""
    missed = False
    with tempfile.TemporaryDirectory() as tmp:
        big = picture(4000, 3000)
        print("\n4000 x 3000 loads, best of several runs, ms (through the decoder process)")
        for ext, repeat in LOADS:
            src = os.path.join(tmp, "big." + ext)
            Image.fromarray(big).save(src, **({"quality": 90} if ext == "jpg" else {}))
            t_pf, t_cv2 = best_ms(pixelfile_load(src), repeat), best_ms(cv2_load(src), repeat)
            print("load 12 MP %-4s pixelfile %7.1f  cv2 %7.1f  %5.2fx" % (ext, t_pf, t_cv2, t_cv2 / t_pf))
            missed |= t_cv2 / t_pf < 1.0
        # PNG goes to the decoder's direct decoder, BMP to FreeImage both ways:
        # the second is the process's cost alone.
        for ext in ("png", "bmp"):
            small = os.path.join(tmp, "small." + ext)
            Image.fromarray(big[:64, :64]).save(small)
            walled = best_ms(pixelfile_load(small), 500)
            if hasattr(pf, "_LoadVelImageInProcess"):
                inside = best_ms(pixelfile_load(small, pf._LoadVelImageInProcess), 500)
                print("64 x 64 %s: %.3f ms through the decoder, %.3f ms in process: the decoder "
                      "costs %.3f ms (goal at most 1 ms)" % (ext.upper(), walled, inside, walled - inside))
                missed |= walled - inside > 1.0
            else:
                print("64 x 64 %s: %.3f ms through the decoder (build with -DVEL_TEST_HOOKS=ON "
                      "for the load in process)" % (ext.upper(), walled))
        files = []
        for i in range(4):
            files.append(os.path.join(tmp, "thread%d.jpg" % i))
            Image.fromarray(np.roll(picture(), 37 * i, axis=1)).save(files[-1], quality=90)
        rates = {}
        for threads in (1, 4):
            loads = 24 // threads

            def work(path):
                for _ in range(loads):
                    image = pf.LoadVelImage(path)
                    pc.DisposeVelImage(image, pc.VELIMAGE_ALL)

            best = None
            for _ in range(3):
                workers = [threading.Thread(target=work, args=(files[i],)) for i in range(threads)]
                t0 = time.perf_counter()
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()
                elapsed = time.perf_counter() - t0
                best = elapsed if best is None else min(best, elapsed)
            rates[threads] = loads * threads / best
            print("%d thread(s) loading 1920 x 1080 JPEGs: %.0f loads/s" % (threads, rates[threads]))
        print("4 threads: %.2fx one thread (goal 2.5x on 4 cores, %d cores here)"
              % (rates[4] / rates[1], len(os.sched_getaffinity(0))))
        missed |= rates[4] / rates[1] < 2.5
    print("decoder process goals (12 MP at 1.0x cv2, small PNG, threads): %s" % ("missed" if missed else "met"))


if __name__ == "__main__":
    main()
    wall_and_threads()
