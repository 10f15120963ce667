"""What the reading benchmarks share: clips made by Debian's ffmpeg, a small
signature of a picture, vidreel's frames as arrays, PyAV's video stream and the
resident set. Not a benchmark itself (run.sh runs only bench_*.py)."""
import os
import subprocess
import time

import numpy as np

# A test source that moves a little every frame, so no two frames are alike.
MOVING = "%s=size=%s:rate=25,scroll=h=0.003:v=0.002"


def ffmpeg(*args):
    """Runs ffmpeg quietly; raises CalledProcessError when it fails."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *map(str, args)],
                   check=True)


def make_clip(path, args, frames, size="1280x720", source="testsrc2", scroll=True):
    """`frames` frames of a lavfi test source (moving unless scroll is false), encoded with args."""
    picture = MOVING % (source, size) if scroll else "%s=size=%s:rate=25" % (source, size)
    ffmpeg("-f", "lavfi", "-i", picture, "-frames:v", frames, *args, path)
    return path


def thumb(bgr):
    """A small signature of a top-row-first BGR picture."""
    return bgr[::8, ::8].astype(np.int16)


def rss_bytes():
    """This process's resident set."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def pyav_video(av, path):
    """A PyAV container and its first video stream, decoding on PyAV's own threads."""
    container = av.open(path)
    stream = container.streams.video[0]
    stream.thread_type = "AUTO"
    return container, stream


class Vidreel:
    """vidreel's CAVIFileReader, its BGR frames as top-row-first arrays."""

    def __init__(self, vidreel, pixelcore):
        self.v, self.p = vidreel, pixelcore

    def picture(self, image):
        w, h = self.p.VelImage_width_get(image), self.p.VelImage_height_get(image)
        step = self.p.VelImage_widthStep_get(image)
        data = np.frombuffer(self.p.VelImage2pystring(image), np.uint8)
        return data.reshape(h, step)[:, :w * 3].reshape(h, w, 3)

    def random(self, path, order):
        """Seconds spent reading the frames of order, and (number, thumb) of each."""
        r = self.v.new_CAVIFileReader(path)
        got, elapsed = [], 0.0
        for n in order:
            start = time.perf_counter()
            image = self.v.CAVIFileReader_GetFrameN(r, n)
            elapsed += time.perf_counter() - start
            got.append((n, thumb(self.picture(image))))
        self.v.delete_CAVIFileReader(r)
        return elapsed, got
