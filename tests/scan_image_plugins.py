"""Looks for image files that crash, abort or hang FreeImage behind LoadVelImage:
tables of header combinations per format, and random mutations of small
honest files, each loaded in a child interpreter under a 1 GiB address-space
limit. Prints every file whose child died or ran out of time, and keeps it in
the output folder. The cases it found are in test_hostile_images.py.

Run: python3 tests/scan_image_plugins.py [--mutations N] [--seed S] [--out DIR] [build/python]
"""
import argparse
import concurrent.futures
import io
import itertools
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

CHILD = r'''
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.path.insert(0, sys.argv[1])
import pixelfile
pixelfile.LoadVelImage(sys.argv[2])
'''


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
        yield "%s-%s" % (fmt.lower(), mode), out.getvalue()
    if shutil.which("convert"):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src.ppm")
            Image.fromarray(picture).save(src)
            for ext in ("pict", "ras", "hdr", "psd", "j2k", "jp2", "xpm", "pfm", "mng"):
                out = os.path.join(tmp, "seed." + ext)
                if subprocess.run(["convert", src, "%s:%s" % (ext.upper(), out)], capture_output=True).returncode == 0:
                    with open(out, "rb") as f:
                        yield "im-" + ext, f.read()


def mutations(count, rng):
    for name, data in seeds():
        for i in range(count):
            mutated = bytearray(data)
            for _ in range(rng.choice([1, 2, 4, 8, 16])):
                at = rng.randrange(min(len(mutated), 128)) if rng.random() < 0.5 else rng.randrange(len(mutated))
                mutated[at] = rng.choice([0, 1, 2, 0x10, 0x7F, 0x80, 0xFF, rng.randrange(256)])
            yield "%s-%d" % (name, i), bytes(mutated)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    parser.add_argument("--mutations", type=int, default=100, help="mutated files per seed file")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", default=tempfile.mkdtemp(prefix="image-scan-"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    def run(case):
        name, data = case
        path = os.path.join(args.out, name)
        with open(path, "wb") as f:
            f.write(data)
        try:
            status = subprocess.run([sys.executable, "-c", CHILD, args.module_dir, path],
                                    capture_output=True, timeout=10).returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
        if status == 0:
            os.unlink(path)
        return name, status

    cases = itertools.chain(combinations(), mutations(args.mutations, random.Random(args.seed)))
    found = total = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        for name, status in pool.map(run, cases):
            total += 1
            if status != 0:
                found += 1
                print("%-40s %s" % (name, status), flush=True)
    print("%d files, %d crashed or hung; kept in %s" % (total, found, args.out))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
