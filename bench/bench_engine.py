"""The frame engine against OpenCV and PyAV: open, sequential, random access, memory, exactness.

    ./bench/run.sh engine
    /usr/bin/python3 bench/bench_engine.py [BUILD_DIR] [--quick] [--parts open,sequential,random,memory]

In one run, with clips that Debian's ffmpeg makes (kept in the bench's temporary
folder, /tmp/vel_bench_engine, between runs; long files are made cheaply by
looping a one-minute clip with -c copy):
- open: time and bytes read (/proc/self/io rchar) to open a 1, 10 and 60-minute
  1280 x 720 file (AVI and MP4, H.264 with and without B-frames), alone and
  to its first frame: ours alone is the engine's open (bench/engine_bench:
  container, decoder, index), to the first frame a vidreel reader (which shows
  frame 0); PyAV opens the container, or opens and decodes its first frame; cv2
  opens, or opens and reads one. Each reader lives in a process of its own
  for the whole part, and the readers take turns, one open of each kind a
  round, in an order that turns round by round: the median of the rounds;
- sequential: frames per second reading 200 frames in order, 1280 x 720 and
  1920 x 1080, H.264, HEVC, MPEG-4 Part 2 and MJPEG, on 4 cores and on all,
  and `ffmpeg -threads N -f null` decoding the same frames to the same BGR
  (the difference of 220 and 20 frames, so that its start-up does not count);
  the median of several rounds in which the readers take turns, so that a
  load that comes and goes on a shared machine falls on all of them
  (bench/seq_bench, built with the tree, times the engine alone in order at
  several decoder thread counts within one process);
- random: ms per request at keyframe interval 250 for H.264 and MPEG-4 Part 2
  in AVI and MP4 and HEVC in MP4, at 12 and 1000 for H.264 in AVI and MP4 and
  HEVC in MP4, with the encoders' default B-frames (2 for MPEG-4); PyAV seeks
  to the keyframe and decodes forward (its exact seek), cv2 sets
  CAP_PROP_POS_FRAMES;
- memory: growth of the resident set after reading 1000 frames forward, each
  reader in a process of its own;
- exact: the share of frames (in order and at random) that are the frame
  ffmpeg's own decode gives at that number (the nearest by content).
Prints one table per part and the goals, each met or short.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

import numpy as np

from common import Vidreel, ffmpeg, make_clip, pyav_video, rss_bytes, thumb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = "/tmp/vel_bench_engine"
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]


def clip(name, size, frames, args):
    """A clip in the cache folder, made once."""
    path = os.path.join(CACHE, name)
    if not os.path.exists(path):
        print("making %s ..." % name, file=sys.stderr)
        make_clip(path + ".part." + name.split(".")[-1], args, frames, size)
        os.rename(path + ".part." + name.split(".")[-1], path)
    return path


def looped(name, base, minutes):
    """base looped to `minutes` with -c copy: no encoding."""
    path = os.path.join(CACHE, name)
    if not os.path.exists(path):
        print("making %s ..." % name, file=sys.stderr)
        ext = name.split(".")[-1]
        ffmpeg("-stream_loop", minutes - 1, "-i", base, "-c", "copy", path + ".part." + ext)
        os.rename(path + ".part." + ext, path)
    return path


def rchar():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])


def reference_thumbs(path, count):
    """ffmpeg's own decode of the first `count` frames, as thumbnails."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", str(count), "-fps_mode",
                          "passthrough", "-pix_fmt", "bgr24", "-f", "rawvideo", "-"],
                         capture_output=True, check=True).stdout
    w, h = dims(path)
    frames = np.frombuffer(out, np.uint8).reshape(-1, h, w, 3)
    return np.stack([thumb(f) for f in frames])


def dims(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", path], capture_output=True,
                         text=True, check=True).stdout
    w, h = out.strip().split(",")
    return int(w), int(h)


def exact_share(got, ref):
    right = 0
    for n, t in got:
        if t is None or t.shape != ref.shape[1:]:
            continue
        dist = np.abs(ref - t).reshape(len(ref), -1).mean(axis=1)
        right += int(np.argmin(dist)) == n
    return right / max(len(got), 1)


# ---- Readers ----

class Ours(Vidreel):
    name = "ours"

    def __init__(self):
        import pixelcore
        import vidreel
        super().__init__(vidreel, pixelcore)

    def open_first(self, path):
        r = self.v.new_CAVIFileReader(path)
        self.v.delete_CAVIFileReader(r)

    def open_only(self, path):
        """Seconds of the engine's open alone, timed by bench/engine_bench (a
        process kept for the reader's life), which opens a path once to warm
        it the first time it comes."""
        if not hasattr(self, "engine"):
            tool = os.path.join(os.environ["VEL_BUILD_DIR"], "bench", "engine_bench")
            self.engine = subprocess.Popen([tool, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           text=True)
        self.engine.stdin.write(path + "\n")
        self.engine.stdin.flush()
        seconds = float(self.engine.stdout.readline())
        if seconds < 0:
            raise RuntimeError("%s does not open" % path)
        return seconds

    def sequential(self, path, count, keep=False):
        r = self.v.new_CAVIFileReader(path)
        got = []
        start = time.perf_counter()
        for i in range(count):
            image = self.v.CAVIFileReader_GetFrameN(r, i)
            if keep:
                got.append((i, thumb(self.picture(image))))
        elapsed = time.perf_counter() - start
        self.v.delete_CAVIFileReader(r)
        return elapsed, got


class OpenCV:
    name = "cv2"

    def __init__(self):
        import cv2
        self.cv2 = cv2

    def open_first(self, path):
        cap = self.cv2.VideoCapture(path)
        cap.read()
        cap.release()

    def open_only(self, path):
        self.cv2.VideoCapture(path).release()

    def sequential(self, path, count, keep=False):
        cap = self.cv2.VideoCapture(path)
        got = []
        start = time.perf_counter()
        for i in range(count):
            ok, f = cap.read()
            if not ok:
                break
            if keep:
                got.append((i, thumb(f)))
        elapsed = time.perf_counter() - start
        cap.release()
        return elapsed, got

    def random(self, path, order):
        cap = self.cv2.VideoCapture(path)
        got, elapsed = [], 0.0
        for n in order:
            start = time.perf_counter()
            cap.set(self.cv2.CAP_PROP_POS_FRAMES, n)
            ok, f = cap.read()
            elapsed += time.perf_counter() - start
            got.append((n, thumb(f) if ok else None))
        cap.release()
        return elapsed, got


class PyAV:
    name = "PyAV"

    def __init__(self):
        import av
        import av.logging
        # PyAV's log handler takes the interpreter lock: a decoder thread that
        # logs while the caller waits for it holding the lock deadlocks.
        av.logging.restore_default_callback()
        av.logging.set_level(av.logging.PANIC)
        self.av = av

    def open(self, path):
        return pyav_video(self.av, path)

    def open_first(self, path):
        c, st = self.open(path)
        next(c.decode(st)).to_ndarray(format="bgr24")
        c.close()

    def open_only(self, path):
        self.open(path)[0].close()

    def sequential(self, path, count, keep=False):
        c, st = self.open(path)
        got = []
        start = time.perf_counter()
        for i, f in enumerate(c.decode(st)):
            a = f.to_ndarray(format="bgr24")
            if keep:
                got.append((i, thumb(a)))
            if i + 1 == count:
                break
        elapsed = time.perf_counter() - start
        c.close()
        return elapsed, got

    def random(self, path, order):
        """Exact seek: to the keyframe at or before the frame's time, then decode forward."""
        c, st = self.open(path)
        pts = sorted(int(p.pts) for p in c.demux(st) if p.pts is not None)
        c.close()
        c, st = self.open(path)
        got, elapsed = [], 0.0
        for n in order:
            start = time.perf_counter()
            target = pts[min(n, len(pts) - 1)]
            c.seek(target, stream=st, backward=True, any_frame=False)
            picture = None
            for f in c.decode(st):
                if f.pts is not None and f.pts >= target:
                    picture = f.to_ndarray(format="bgr24")
                    break
            elapsed += time.perf_counter() - start
            got.append((n, thumb(picture) if picture is not None else None))
        c.close()
        return elapsed, got


READERS = {"ours": Ours, "cv2": OpenCV, "PyAV": PyAV}


# ---- Parts, each run in a child process where it measures memory or pins cores ----

def child(part, *args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", part, *map(str, args)],
                         capture_output=True, text=True, env=dict(os.environ))
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


class OpenTurns:
    """One reader in a process of its own, kept for the whole open part: at
    each request it opens a file once to the first frame and once alone, and
    answers the seconds of each and the bytes the first read."""

    def __init__(self, name):
        self.child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-open", name],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ))

    def open(self, path):
        self.child.stdin.write(path + "\n")
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        if not line:
            raise RuntimeError("the open child ended")
        return json.loads(line)

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def serve_open(name):
    """OpenTurns' child: a path a line in, one result a line out. The first
    time a path comes it is opened once untimed (the file in the page cache,
    the libraries loaded)."""
    reader, warm = READERS[name](), set()
    for line in sys.stdin:
        path = line.rstrip("\n")
        if path not in warm:
            reader.open_first(path)
            warm.add(path)
        before, start = rchar(), time.perf_counter()
        reader.open_first(path)
        first = time.perf_counter() - start
        read = rchar() - before
        start = time.perf_counter()
        alone = reader.open_only(path)
        if alone is None:
            alone = time.perf_counter() - start
        print(json.dumps({"s": first, "alone": alone, "bytes": read}), flush=True)


def run_child(part, args):
    if part == "seq":
        reader, path, count, cores = READERS[args[0]](), args[1], int(args[2]), int(args[3])
        if cores:
            os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
        reader.sequential(path, 20)
        elapsed, _ = reader.sequential(path, count)
        return {"fps": count / elapsed}
    if part == "rss":
        reader, path = READERS[args[0]](), args[1]
        before = rss_bytes()
        reader.sequential(path, 1000)
        return {"mb": (rss_bytes() - before) / 2**20}
    raise SystemExit("unknown part " + part)


def mark(ok):
    return "met" if ok else "SHORT"


OPEN_ROUNDS = 11


def open_in_turns(turns, path, rounds):
    """Each reader's median seconds alone and to the first frame, and bytes
    read, over `rounds` rounds in which the readers take turns (the order
    turning by one each round)."""
    names = list(turns)
    runs = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            runs[name].append(turns[name].open(path))
    return {name: {"s": statistics.median(x["s"] for x in rs),
                   "alone": statistics.median(x["alone"] for x in rs),
                   "bytes": rs[-1]["bytes"]} for name, rs in runs.items()}


def part_open(readers, goals, quick):
    print("\n== open alone, and open to the first frame, 1280 x 720 (warm, median of %d rounds in turns), ms =="
          % OPEN_ROUNDS)
    print("%-26s %8s %9s %9s %9s %9s %9s %9s %10s %8s" % (
        "file", "size MB", "ours", "PyAV", "cv2", "ours 1st", "PyAV 1st", "cv2 1st", "ours read", "PyAV rd"))
    turns = {name: OpenTurns(name) for name in readers}
    for bf, tag in ((3, "b"), (0, "nob")):
        for ext in ("avi", "mp4"):
            base = clip("open_%s_1.%s" % (tag, ext), "1280x720", 1500,
                        X264 + ["-bf", bf, "-g", 250, "-b:v", "1M"])
            for minutes in ((1, 10) if quick else (1, 10, 60)):
                path = base if minutes == 1 else looped("open_%s_%d.%s" % (tag, minutes, ext), base, minutes)
                r = open_in_turns(turns, path, OPEN_ROUNDS)
                size = os.path.getsize(path)
                share = r["ours"]["bytes"] / size
                print("%-26s %8.0f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f%% %7.2f%%" % (
                    "%d min %s %s" % (minutes, ext.upper(), "B-frames" if bf else "no B"), size / 2**20,
                    *(1000 * r[n]["alone"] for n in ("ours", "PyAV", "cv2")),
                    *(1000 * r[n]["s"] for n in ("ours", "PyAV", "cv2")),
                    100 * share, 100 * r["PyAV"]["bytes"] / size))
                if minutes == 60 or (quick and minutes == 10):
                    for key, what in (("alone", "alone"), ("s", "to 1st frame")):
                        ratio = min(r["PyAV"][key], r["cv2"][key]) / r["ours"][key]
                        goals.append(("open %s %s %d min %s >= 1.0x faster peer" % (ext.upper(), tag, minutes, what),
                                      "%.2fx" % ratio, ratio >= 1.0))
                    goals.append(("open %s %s %d min reads < 1 %%" % (ext.upper(), tag, minutes),
                                  "%.2f%%" % (100 * share), share < 0.01))
    for t in turns.values():
        t.close()


SEQ_CODECS = [
    ("H.264", "h264", X264[:2] + ["-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", 3, "-g", 250], "mp4"),
    ("HEVC", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                      "-pix_fmt", "yuv420p", "-vtag", "hvc1"], "mp4"),
    ("MPEG-4", "xvid", ["-c:v", "mpeg4", "-vtag", "xvid", "-bf", 2, "-q:v", 4], "avi"),
    ("MJPEG", "mjpeg", ["-c:v", "mjpeg", "-q:v", 4], "avi"),
]


def ffmpeg_fps(path, count, cores):
    """ffmpeg's own decode of `count` frames to BGR on `cores` cores with as many threads, in
    frames per second: the difference of count + 20 and 20 frames, best of 3 each."""
    cpus = set(sorted(os.sched_getaffinity(0))[:cores])

    def run(frames):
        best = 1e9
        for _ in range(3):
            start = time.perf_counter()
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-threads", str(cores), "-i", path,
                            "-frames:v", str(frames), "-pix_fmt", "bgr24", "-f", "null", "-"],
                           check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            best = min(best, time.perf_counter() - start)
        return best

    return count / max(run(count + 20) - run(20), 1e-6)


SEQ_ROUNDS = 5


def part_sequential(readers, goals, quick):
    rounds = 3 if quick else SEQ_ROUNDS
    print("\n== sequential: frames per second, 200 frames, median of %d rounds ==" % rounds)
    all_cores = len(os.sched_getaffinity(0))
    print("%-22s %6s %9s %9s %9s %9s %12s %10s" % ("clip", "cores", "ours", "cv2", "PyAV", "ffmpeg", "x faster peer",
                                                  "x ffmpeg"))
    for size in ("1280x720", "1920x1080"):
        for label, tag, args, ext in SEQ_CODECS:
            path = clip("seq_%s_%s.%s" % (tag, size, ext), size, 220, args)
            for cores in sorted({4, all_cores}):
                runs = {name: [] for name in list(readers) + ["ffmpeg"]}
                for _ in range(rounds):
                    for name in readers:
                        runs[name].append(child("seq", name, path, 200, cores)["fps"])
                    runs["ffmpeg"].append(ffmpeg_fps(path, 200, cores))
                fps = {name: statistics.median(r) for name, r in runs.items()}
                peer = max(fps["cv2"], fps["PyAV"])
                ratio = fps["ours"] / peer
                cli = fps["ours"] / fps["ffmpeg"]
                print("%-22s %6d %9.0f %9.0f %9.0f %9.0f %11.2fx %9.2fx" % (
                    "%s %s" % (label, size), cores, fps["ours"], fps["cv2"], fps["PyAV"], fps["ffmpeg"], ratio, cli))
                goals.append(("sequential %s %s %d cores >= 1.1x" % (label, size, cores), "%.2fx" % ratio,
                              ratio >= 1.1))
                goals.append(("sequential %s %s %d cores >= 0.9x ffmpeg" % (label, size, cores), "%.2fx" % cli,
                              cli >= 0.9))
            if quick:
                break


RANDOM_CLIPS = [  # label, tag, ffmpeg arguments, how the interval is set, containers by interval
    ("H.264", "h264", X264[:2] + ["-preset", "veryfast", "-pix_fmt", "yuv420p"], "-g",
     {12: ("avi", "mp4"), 250: ("avi", "mp4"), 1000: ("avi", "mp4")}),
    ("MPEG-4", "mpeg4", ["-c:v", "mpeg4", "-bf", 2, "-q:v", 4], "-g", {250: ("avi", "mp4")}),
    ("HEVC", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-vtag", "hvc1"], "x265",
     {12: ("mp4",), 250: ("mp4",), 1000: ("mp4",)}),
]


def part_random(readers, goals, quick):
    print("\n== random access: ms per request, 1280 x 720, encoders' default B-frames ==")
    print("%-28s %9s %9s %9s %10s %7s %7s %7s" % ("clip", "ours", "cv2", "PyAV", "x PyAV", "ours ok", "cv2 ok", "PyAV ok"))
    for label, tag, args, how, plan in RANDOM_CLIPS:
        for gop in ((250,) if quick else (12, 250, 1000)):
            for ext in plan.get(gop, ()):
                frames = max(3 * gop, 300) if gop < 1000 else 1100
                gop_args = ["-g", gop] if how == "-g" else ["-x265-params", "log-level=error:keyint=%d" % gop]
                vtag = ["-vtag", "xvid"] if tag == "mpeg4" and ext == "avi" else []
                path = clip("rnd_%s_g%d.%s" % (tag, gop, ext), "1280x720", frames, args + vtag + gop_args)
                requests = {12: 100, 250: 40, 1000: 15}[gop]
                order = random.Random(gop).choices(range(frames), k=requests)
                ref = reference_thumbs(path, frames)
                res = {}
                for name, reader in readers.items():
                    elapsed, got = reader.random(path, order)
                    res[name] = (1000 * elapsed / requests, exact_share(got, ref))
                ratio = res["PyAV"][0] / res["ours"][0]
                print("%-28s %9.1f %9.1f %9.1f %9.2fx %6.0f%% %6.0f%% %6.0f%%" % (
                    "%s %s keyint %d" % (label, ext.upper(), gop), res["ours"][0], res["cv2"][0], res["PyAV"][0],
                    ratio, 100 * res["ours"][1], 100 * res["cv2"][1], 100 * res["PyAV"][1]))
                name = "%s %s keyint %d" % (label, ext.upper(), gop)
                goals.append(("exact at random " + name, "%.0f%%" % (100 * res["ours"][1]), res["ours"][1] == 1.0))
                want = 1.5 if gop == 250 else 1.2
                goals.append(("random %s >= %.1fx PyAV" % (name, want), "%.2fx" % ratio, ratio >= want))


def part_memory_and_exact(readers, goals):
    print("\n== memory after 1000 frames forward, and exact frames in order (1280 x 720 H.264) ==")
    path = clip("rss_h264.mp4", "1280x720", 1000, X264[:2] + ["-preset", "veryfast", "-pix_fmt", "yuv420p",
                                                             "-bf", 3, "-g", 250])
    rss = {name: child("rss", name, path)["mb"] for name in readers}
    ref = reference_thumbs(path, 300)
    exact = {}
    for name, reader in readers.items():
        _, got = reader.sequential(path, 300, keep=True)
        exact[name] = exact_share(got, ref)
    print("%-10s %10s %10s" % ("reader", "RSS +MB", "exact"))
    for name in readers:
        print("%-10s %10.0f %9.0f%%" % (name, rss[name], 100 * exact[name]))
    goals.append(("RSS after 1000 frames <= cv2's", "%.0f MB vs %.0f" % (rss["ours"], rss["cv2"]),
                  rss["ours"] <= rss["cv2"]))
    goals.append(("exact in order", "%.0f%%" % (100 * exact["ours"]), exact["ours"] == 1.0))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve-open":
        sys.path.insert(0, os.environ["VEL_MODULE_DIR"])
        serve_open(sys.argv[2])
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        sys.path.insert(0, os.environ["VEL_MODULE_DIR"])
        print(json.dumps(run_child(sys.argv[2], sys.argv[3:])))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="fewer sizes and intervals, no 60-minute files")
    ap.add_argument("--parts", default="open,sequential,random,memory",
                    help="the parts to run, by name, comma-separated (default: all)")
    args = ap.parse_args()
    os.environ["VEL_MODULE_DIR"] = os.environ.get("VEL_MODULE_DIR", os.path.join(args.build, "python"))
    os.environ["VEL_BUILD_DIR"] = os.path.abspath(args.build)
    sys.path.insert(0, os.environ["VEL_MODULE_DIR"])
    os.makedirs(CACHE, exist_ok=True)
    readers = {name: cls() for name, cls in READERS.items()}
    goals = []
    parts = args.parts.split(",")
    if "open" in parts:
        part_open(readers, goals, args.quick)
    if "sequential" in parts:
        part_sequential(readers, goals, args.quick)
    if "random" in parts:
        part_random(readers, goals, args.quick)
    if "memory" in parts:
        part_memory_and_exact(readers, goals)
    print("\n== goals ==")
    for what, value, ok in goals:
        print("%-58s %16s  %s" % (what, value, mark(ok)))


if __name__ == "__main__":
    main()
