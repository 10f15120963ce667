"""A mutation scan of LoadVelImage over every format FreeImage reads: tables of
header combinations per format, and random mutations of seed files (files
that Debian packages ship, and files written by Debian's tools: each seed
names its package). Every input is loaded in a child interpreter (a batch of
inputs a child; a child that dies is restarted after the input it died on)
under a 1 GiB address-space limit, and each load is classed by what the
module answered: loaded, refused, the decoder process died on it (caught),
the decoder ran out of time (caught), or the interpreter itself died or hung
(the fault this must never show). Prints the interpreter deaths, keeps their
files in the output folder, and ends with the counts.

Run: python3 tests/scan_image_plugins.py [--mutations N] [--seed S] [--out DIR] [build/python]
The bounded pass of the test command is tests/test_image_scan.py.
"""
import argparse
import concurrent.futures
import glob
import io
import itertools
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_images as h  # noqa: E402

# Loads the files named on stdin, one a line, and answers each with a line of
# JSON: what the module said.
CHILD = r'''
import json, os, resource, sys
if not os.environ.get("VEL_SANITIZED"):  # the sanitizer's shadow memory needs terabytes
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.path.insert(0, sys.argv[1])
import pixelcore as pc, pixelfile as pf
for line in sys.stdin:
    image = pf.LoadVelImage(line.rstrip("\n"))
    if image is not None:
        pc.DisposeVelImage(image, pc.VELIMAGE_ALL)
    print(json.dumps({"loaded": image is not None, "reason": pf.last_error()}), flush=True)
'''

SHIPPED = [  # (Debian package, file patterns): real files
    ("wx3.2-examples", ["/usr/share/doc/wx3.2-examples/examples/samples/image/horse." + ext
                        for ext in ("bmp", "gif", "ico", "jpg", "pcx", "png", "pnm", "tga", "tif",
                                    "xpm", "cur")]
     + ["/usr/share/doc/wx3.2-examples/examples/samples/image/smile.xbm",
        "/usr/share/doc/wx3.2-examples/examples/samples/image/cmyk.jpg"]),
    ("libtk8.6", ["/usr/share/tcltk/tk8.6/images/logo.gif"]),
    ("python3-imageio", ["/usr/lib/python3/dist-packages/imageio/resources/images/chelsea.png"]),
    ("golang-github-gabriel-vasile-mimetype-dev",
     ["/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/" + n
      for n in ("psd.psd", "jpg.jpg", "apng.png")]),
    ("opencv-doc", ["/usr/share/doc/opencv-doc/examples/data/LinuxLogo.jpg"]),
]


def shipped_seeds():
    for package, patterns in SHIPPED:
        for pattern in patterns:
            for path in sorted(glob.glob(pattern)):
                if os.path.getsize(path) <= 200_000:  # small: a mutation is a quick load
                    with open(path, "rb") as f:
                        yield "%s:%s" % (package, os.path.basename(path)), f.read()


def combinations():
    """(name, bytes) for tables of header fields, per format."""
    for bits, samples, photometric, fmt, planar in itertools.product(
            [1, 2, 4, 8, 12, 16, 24, 32, 64], [1, 2, 3, 4, 5, 8, 16], [0, 1, 2, 3, 5, 6, 32844],
            [1, 2, 3], [1, 2]):
        tags = {284: planar, 339: (fmt,) * samples if samples > 1 else fmt}
        data = b"\x55" * (4 * 4 * samples * max(bits, 8) // 8 * 2)
        yield ("tiff-%d-%d-%d-%d-%d" % (bits, samples, photometric, fmt, planar),
               h.tiff_basic(4, 4, bits, samples, 1, photometric, tags=tags, data=data))
    for bpp, compression, size in itertools.product([0, 1, 4, 8, 15, 16, 24, 32, 64], range(7),
                                                    [40, 52, 56, 108, 124]):
        yield ("bmp-%d-%d-%d" % (bpp, compression, size),
               h.bmp(4, 4, bpp, compression, size, b"\x55" * 128, 2 if bpp <= 8 else 0))
    for bpp in [0, 1, 2, 4, 8, 12, 15, 16, 24, 32, 48, 64]:
        body = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, bpp, 0, 0, 0, 0, 0, 0) + b"\x55" * 1200
        yield "ico-%d" % bpp, h.ico([(16, 16, len(body), 22)], body)
    for channels, depth in itertools.product([1, 3, 4, 56, 127], [1, 7, 8, 16, 32, 0x8008]):
        yield "psd-%d-%d" % (channels, depth), h.psd(4, 4, channels, depth)
    for depth, kind, map_type in itertools.product([1, 8, 24, 32], range(6), range(3)):
        yield ("ras-%d-%d-%d" % (depth, kind, map_type),
               struct.pack(">8I", 0x59A66A95, 4, 4, depth, 64, kind, map_type, 6 if map_type else 0)
               + b"\x55" * 70)


def seeds():
    """Small honest files of every format Pillow or ImageMagick writes."""
    picture = np.random.default_rng(1).integers(0, 256, (12, 17, 3), dtype=np.uint8)
    for fmt, mode, options in [("PNG", "RGB", {}), ("PNG", "P", {}), ("JPEG", "RGB", {}),
                               ("GIF", "P", {}), ("BMP", "RGB", {}), ("BMP", "P", {}),
                               ("TIFF", "RGB", {}), ("TIFF", "RGB", {"compression": "tiff_lzw"}),
                               ("TGA", "RGB", {"compression": "tga_rle"}), ("PCX", "RGB", {}),
                               ("PPM", "RGB", {}), ("WEBP", "RGB", {"lossless": True}),
                               ("ICO", "RGB", {}), ("SGI", "RGB", {}), ("DDS", "RGBA", {}), ("XBM", "1", {})]:
        out = io.BytesIO()
        Image.fromarray(picture).convert(mode).save(out, fmt, **options)
        yield "python3-pil:%s-%s" % (fmt.lower(), mode), out.getvalue()
    if shutil.which("convert"):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src.ppm")
            Image.fromarray(picture).save(src)
            for ext in ("pict", "ras", "hdr", "psd", "j2k", "jp2", "xpm", "pfm", "mng", "wbmp",
                        "pcd", "miff", "jng", "iff", "koala", "fax", "exr", "jxr"):
                out = os.path.join(tmp, "seed." + ext)
                if subprocess.run(["convert", src, "%s:%s" % (ext.upper(), out)], capture_output=True).returncode == 0:
                    with open(out, "rb") as f:
                        yield "imagemagick:" + ext, f.read()


# OpenCV's encoders write past their buffers (the sanitizer pass sees it), so
# its files are written by a child interpreter without the sanitizer.
OPENCV_WRITER = r'''
import os, sys
os.environ["OPENCV_IO_ENABLE_OPENEXR"] = "1"
import cv2, numpy as np
rng = np.random.default_rng(2)
for ext in (".exr", ".hdr", ".pfm", ".ras"):
    picture = (rng.integers(0, 256, (9, 13, 3), dtype=np.uint8) if ext == ".ras"
               else rng.random((9, 13, 3), dtype=np.float32))
    ok, data = cv2.imencode(ext, picture)
    if ok:
        with open(os.path.join(sys.argv[1], "seed" + ext), "wb") as f:
            f.write(data.tobytes())
'''


def opencv_seeds():
    """EXR, HDR, PFM and Sun raster written by python3-opencv."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-c", OPENCV_WRITER, tmp], env=env, capture_output=True)
        for ext in ("exr", "hdr", "pfm", "ras"):
            path = os.path.join(tmp, "seed." + ext)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    yield "python3-opencv:" + ext, f.read()


def all_seeds():
    yield from shipped_seeds()
    yield from seeds()
    yield from opencv_seeds()
    yield "crafted:jxr", h.JXR_144_BYTES


def mutations(count, rng):
    for name, data in all_seeds():
        for i in range(count):
            mutated = bytearray(data)
            for _ in range(rng.choice([1, 2, 4, 8, 16])):
                at = rng.randrange(min(len(mutated), 128)) if rng.random() < 0.5 else rng.randrange(len(mutated))
                mutated[at] = rng.choice([0, 1, 2, 0x10, 0x7F, 0x80, 0xFF, rng.randrange(256)])
            yield "%s-%d" % (name, i), bytes(mutated)


def scan(cases, module_dir, out, timeout=30):
    """Counts of each outcome over the (name, bytes) cases, loaded in child
    interpreters; the names of the inputs the interpreter died or hung on."""
    counts = dict(tried=0, loaded=0, refused=0, decoder_deaths=0, decoder_hangs=0,
                  interpreter_deaths=0)
    deaths = []
    cases = list(cases)
    paths = []
    for i, (name, data) in enumerate(cases):
        paths.append(os.path.join(out, "%d-%06d-%s" % (os.getpid() + id(cases) % 9973, i, name.replace("/", "_").replace(":", "_"))))
        with open(paths[-1], "wb") as f:
            f.write(data)
    at = 0
    while at < len(cases):
        child = subprocess.Popen([sys.executable, "-c", CHILD, module_dir], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            answers, _ = child.communicate("".join(p + "\n" for p in paths[at:]), timeout=timeout + 
                                           2 * (len(paths) - at))
        except subprocess.TimeoutExpired:
            child.kill()
            answers, _ = child.communicate()
        for line in answers.splitlines():
            answer = json.loads(line)
            reason = answer["reason"] or ""
            counts["tried"] += 1
            if answer["loaded"]:
                counts["loaded"] += 1
            elif reason.startswith("the image decoder stopped"):
                counts["decoder_deaths"] += 1
            elif reason.startswith("the image decoder took longer"):
                counts["decoder_hangs"] += 1
            else:
                counts["refused"] += 1
            os.unlink(paths[at])
            at += 1
        if child.returncode != 0 and at < len(cases):  # the interpreter died on cases[at]
            counts["tried"] += 1
            counts["interpreter_deaths"] += 1
            deaths.append((cases[at][0], child.returncode))
            at += 1
    return counts, deaths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    parser.add_argument("--mutations", type=int, default=100, help="mutated files per seed file")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", default=tempfile.mkdtemp(prefix="image-scan-"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    os.environ.setdefault("VEL_IMAGE_DECODER_TIMEOUT", "5")
    seeds = list(all_seeds())
    print("%d seed files:" % len(seeds))
    for name, data in seeds:
        print("  %-60s %7d bytes" % (name, len(data)))
    cases = itertools.chain(combinations(), seeds, mutations(args.mutations, random.Random(args.seed)))
    cases = list(cases)
    jobs = max(1, (os.cpu_count() or 2) // 2)
    counts, deaths = {}, []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for part_counts, part_deaths in pool.map(
                lambda k: scan(cases[k::jobs], os.path.abspath(args.module_dir), args.out), range(jobs)):
            for key, value in part_counts.items():
                counts[key] = counts.get(key, 0) + value
            deaths += part_deaths
    for name, status in deaths:
        print("interpreter died (%s): %s" % (status, name))
    print("inputs tried %(tried)d: loaded %(loaded)d, refused %(refused)d, decoder deaths caught "
          "%(decoder_deaths)d, decoder hangs caught %(decoder_hangs)d, interpreter deaths "
          "%(interpreter_deaths)d" % counts)
    print("files the interpreter died on are kept in", args.out)
    return 1 if deaths else 0


if __name__ == "__main__":
    sys.exit(main())
