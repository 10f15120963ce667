"""The batch command over 64 generated 1280 x 720 clips with 1, 2 and 4 local workers,
beside the same work done by a shell loop of ffmpeg commands run 4 at a time.

Jobs: `frames --every 10` (PNG) and `thumbs` (one JPEG per clip at 10 % of its
length, fitted into 320 x 180). The clips are H.264 (ffmpeg's libx264 defaults,
B-frames, one keyframe per clip) of CLIP_FRAMES frames. Each batch is timed as a
user sees it, from the command's start to its exit, cluster start-up included,
with --force so every run does all the work. The ffmpeg loop is
`xargs -P 4` over one `ffmpeg` per clip with the same output format, run twice:
with ffmpeg's own threads (each ffmpeg decodes, filters and encodes on as many
threads as there are cores) and held to one thread each (`-threads 1
-filter_threads 1`). A batch worker is one process running one task at a time,
with one saving thread and decoder threads beside it (the cores divided among
the workers); the batch is also run with one worker per core. Outputs go to /dev/shm where there is one, so the
table compares the work, not the disk.

Goal: 4 workers at least 3x one worker on a machine with 4 or more cores, and
faster than the ffmpeg loop.

Run: ./bench/run.sh batch   (builds first), or
     /usr/bin/python3 bench/bench_batch.py [build dir]
The exit status is 0 either way; the last lines say whether the goals were met.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
MODULE_DIR = os.path.abspath(os.environ.get("VEL_MODULE_DIR", os.path.join(BUILD_DIR, "python")))

CLIPS, CLIP_FRAMES, FPS, SIZE = 64, 125, 25, "1280x720"
EVERY = 10
WORKERS = sorted({1, 2, 4, os.cpu_count() or 1})
THUMB_AT = 0.1 * CLIP_FRAMES / FPS   # 10 % of the length, in seconds


def ffmpeg_frames(before_input, after_input):
    return ("ffmpeg -v error -y %s -i \"$0\" %s -vf \"select=not(mod(n\\,%d))\" -vsync 0 "
            "\"$1/$(basename \"$0\" .mp4)_%%06d.png\"" % (before_input, after_input, EVERY))


def ffmpeg_thumbs(before_input, after_input):
    return ("ffmpeg -v error -y %s -ss %.3f -i \"$0\" %s -frames:v 1 "
            "-vf scale=320:180:force_original_aspect_ratio=decrease "
            "\"$1/$(basename \"$0\" .mp4).jpg\"" % (before_input, THUMB_AT, after_input))


# ffmpeg's own threads, or one each for decoding (before -i), filtering and encoding.
FFMPEG_THREADS = {"ffmpeg, xargs -P 4": ("", ""),
                  "ffmpeg 1 thread, -P 4": ("-threads 1", "-threads 1 -filter_threads 1")}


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


def batch(job, clips_dir, out, workers, *options):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return timed([sys.executable, "-m", "velimage", "batch", job, clips_dir, "--out", out,
                  "--workers", str(workers), "--force", *options], env=env)


def ffmpeg_loop(script, clips, out):
    os.makedirs(out, exist_ok=True)
    return timed(["xargs", "-P", "4", "-I", "{}", "sh", "-c", script, "{}", out],
                 input="\n".join(clips), text=True)


def main():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="bench_batch_", dir=os.environ.get("TMPDIR", base))
    try:
        clips_dir = os.path.join(work, "clips")
        os.makedirs(clips_dir)
        clips = make_clips(clips_dir)
        jobs = [
            ("frames --every %d" % EVERY, "frames", ["--every", str(EVERY)],
             CLIPS * len(range(0, CLIP_FRAMES, EVERY)), ffmpeg_frames),
            ("thumbs", "thumbs", [], CLIPS, ffmpeg_thumbs),
        ]
        print("%d clips of %s, %d frames each (H.264); %d cores" % (CLIPS, SIZE, CLIP_FRAMES,
                                                                   os.cpu_count()))
        print("%-18s %-22s %9s %9s %10s %9s" % ("job", "run by", "seconds", "videos/s",
                                              "frames/s", "speed-up"))
        verdicts = []
        for title, job, options, frames_out, script in jobs:
            times = {}
            for n in WORKERS:
                times[n] = batch(job, clips_dir, os.path.join(work, "%s%d" % (job, n)), n, *options)
            for who, threads in FFMPEG_THREADS.items():
                times[who] = ffmpeg_loop(script(*threads), clips,
                                         os.path.join(work, "%s-ffmpeg%d" % (job, len(times))))
            for key, seconds in times.items():
                who = key if isinstance(key, str) else "batch, %d worker%s" % (
                    key, "s" if key > 1 else "")
                print("%-18s %-22s %9.2f %9.1f %10.1f %8.2fx" % (
                    title, who, seconds, CLIPS / seconds, frames_out / seconds, times[1] / seconds))
            scaling, loop = times[1] / times[4], times["ffmpeg, xargs -P 4"]
            verdicts.append("%s: 4 workers %.2fx one worker (goal 3x%s), %.2fx the ffmpeg loop "
                            "(goal above 1), %.2fx the one-thread loop: %s" % (
                                title, scaling, "" if os.cpu_count() >= 4 else ", needs 4 cores",
                                loop / times[4], times["ffmpeg 1 thread, -P 4"] / times[4],
                                "met" if scaling >= 3 and times[4] < loop else "NOT met"))
        for v in verdicts:
            print(v)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
