"""The batch command over 32 generated 1280 x 720 clips with 4 local workers, beside
the same work done by a shell loop of single-threaded ffmpeg commands run 4 at a
time, on 4 cores.

Jobs: `frames --every 10` (PNG) and `thumbs` (one JPEG per clip at 10 % of its
length, fitted into 320 x 180). The clips are H.264 (ffmpeg's libx264 defaults,
B-frames, one keyframe per clip) of CLIP_FRAMES frames. Each batch is timed as a
user sees it, from the command's start to its exit, cluster start-up included,
with --force so every run does all the work. The loop is `xargs -P 4` over one
`ffmpeg -threads 1 ... -filter_threads 1` per clip with the same output format.
The process and everything it starts run on CORES cores (the first ones this
process may use); each measure is the median of REPEATS runs, the batch and the
loop taking turns, so a shared machine's load falls on both alike. Outputs go to
/dev/shm where there is one, so the table compares the work, not the disk.

Goals: frames at least 1.1x the loop's speed, thumbs at least 1.5x. The thumbs job
runs once more over four links to each clip (128 videos): the batch's start-up (the
interpreter and the modules imported, the workers forked, the videos found: about
0.15 s before the first task) is fixed, while the loop starts an ffmpeg per video.

Run: ./bench/run.sh batch   (builds first), or
     /usr/bin/python3 bench/bench_batch.py [build dir]
The exit status is 0 either way; the last lines say whether the goals were met.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
MODULE_DIR = os.path.abspath(os.environ.get("VEL_MODULE_DIR", os.path.join(BUILD_DIR, "python")))

CLIPS, CLIP_FRAMES, FPS, SIZE = 32, 125, 25, "1280x720"
EVERY = 10
WORKERS = CORES = 4
REPEATS = 5
THUMB_AT = 0.1 * CLIP_FRAMES / FPS   # 10 % of the length, in seconds
LOOP = "ffmpeg -threads 1, xargs -P 4"


def ffmpeg_frames():
    return ("ffmpeg -v error -y -threads 1 -i \"$0\" -threads 1 -filter_threads 1 "
            "-vf \"select=not(mod(n\\,%d))\" -vsync 0 "
            "\"$1/$(basename \"$0\" .mp4)_%%06d.png\"" % EVERY)


def ffmpeg_thumbs():
    return ("ffmpeg -v error -y -threads 1 -ss %.3f -i \"$0\" -threads 1 -filter_threads 1 "
            "-frames:v 1 -vf scale=320:180:force_original_aspect_ratio=decrease "
            "\"$1/$(basename \"$0\" .mp4).jpg\"" % THUMB_AT)


MANY = 4  # the thumbs row again over each clip MANY times (links), where start-up weighs less
JOBS = [  # (title, batch job and options, copies of each clip, the loop's script, goal)
    ("frames --every %d" % EVERY, ["frames", "--every", str(EVERY)], 1, ffmpeg_frames, 1.1),
    ("thumbs", ["thumbs"], 1, ffmpeg_thumbs, 1.5),
    ("thumbs, %d videos" % (MANY * CLIPS), ["thumbs"], MANY, ffmpeg_thumbs, None),
]


def pin(cores):
    """This process and its children on the first `cores` cores it may use."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:cores])
    return len(allowed[:cores])


def make_clips(folder):
    names = [os.path.join(folder, "clip%02d.mp4" % i) for i in range(CLIPS)]
    script = ("ffmpeg -v error -y -f lavfi -i testsrc2=size=%s:rate=%d -frames:v %d "
              "-c:v libx264 -pix_fmt yuv420p -g %d \"$0\"" % (SIZE, FPS, CLIP_FRAMES, CLIP_FRAMES))
    subprocess.run(["xargs", "-P", "8", "-n", "1", "sh", "-c", script],
                   input="\n".join(names), text=True, check=True)
    return names


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t0


def batch(options, clips_dir, out):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return timed([sys.executable, "-m", "velimage", "batch", options[0], clips_dir, *options[1:],
                  "--out", out, "--workers", str(WORKERS), "--force"], env=env)


def ffmpeg_loop(script, clips, out):
    os.makedirs(out, exist_ok=True)
    return timed(["xargs", "-P", "4", "-I", "{}", "sh", "-c", script, "{}", out],
                 input="\n".join(clips), text=True)


def main():
    cores = pin(CORES)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="bench_batch_", dir=os.environ.get("TMPDIR", base))
    try:
        clips_dir = os.path.join(work, "clips")
        os.makedirs(clips_dir)
        clips = make_clips(clips_dir)
        many_dir = os.path.join(work, "many")
        os.makedirs(many_dir)
        many = []
        for k in range(MANY):
            for c in clips:
                many.append(os.path.join(many_dir, "%d_%s" % (k, os.path.basename(c))))
                os.symlink(c, many[-1])
        print("%d clips of %s, %d frames each (H.264); %d cores; median of %d runs, taking turns"
              % (CLIPS, SIZE, CLIP_FRAMES, cores, REPEATS))
        print("%-20s %-30s %9s %9s %10s %9s" % ("job", "run by", "seconds", "videos/s",
                                              "frames/s", "vs loop"))
        verdicts = []
        for title, options, copies, script, goal in JOBS:
            videos, folder = (clips, clips_dir) if copies == 1 else (many, many_dir)
            frames_out = len(videos) * (len(range(0, CLIP_FRAMES, EVERY))
                                        if options[0] == "frames" else 1)
            runs = {"batch, %d workers" % WORKERS: [], LOOP: []}
            for i in range(REPEATS):
                out = os.path.join(work, "out")
                runs["batch, %d workers" % WORKERS].append(batch(options, folder, out))
                shutil.rmtree(out)
                runs[LOOP].append(ffmpeg_loop(script(), videos, out))
                shutil.rmtree(out)
            times = {who: statistics.median(t) for who, t in runs.items()}
            loop = times[LOOP]
            for who, seconds in times.items():
                print("%-20s %-30s %9.2f %9.1f %10.1f %8.2fx" % (
                    title, who, seconds, len(videos) / seconds, frames_out / seconds,
                    loop / seconds))
            ratio = loop / times["batch, %d workers" % WORKERS]
            if goal is None:
                continue
            verdicts.append("%s: %d workers %.2fx the loop (goal %.1fx%s): %s" % (
                title, WORKERS, ratio, goal, "" if cores >= CORES else ", needs %d cores" % CORES,
                "met" if ratio >= goal else "NOT met"))
        for v in verdicts:
            print(v)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
