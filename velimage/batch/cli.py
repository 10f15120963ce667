"""velimage batch JOB INPUTS... --out DIR [options]: the command line.

Exit status: 0 when every video is done (or was already), 1 when some failed,
2 for a usage error (argparse's own code), 130 after Ctrl-C.
"""
import argparse
import contextlib
import importlib.util
import os
import sys

from velimage.batch import outputs, probing
from velimage.batch.inputs import InputError, find_videos
from velimage.batch.options import (box_size, format_help, fourcc, frame_list, image_format,
                                    job_options, positive, quality, seconds_list, thumb_time)

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


# --- the parser -----------------------------------------------------------------------

def make_parser():
    parser = argparse.ArgumentParser(prog="velimage", description="velimage tools")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    batch = commands.add_parser("batch", help="one job over many videos, in parallel",
                                description="Run one job over many videos on a Dask cluster.")
    jobs = batch.add_subparsers(dest="job", required=True, metavar="JOB")

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="video files, folders (searched recursively) or .txt lists of paths")
    common.add_argument("--out", required=True, metavar="DIR", help="output folder")
    where = common.add_mutually_exclusive_group()
    where.add_argument("--workers", type=positive, metavar="N",
                       help="worker processes on this machine (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, such as tcp://HOST:8786")
    common.add_argument("--force", action="store_true", help="redo videos already done")
    common.add_argument("--split", type=positive, metavar="FRAMES",
                        help="split videos into tasks of this many frames (frames, probe --verify)")
    pictures = argparse.ArgumentParser(add_help=False)
    pictures.add_argument("--quality", type=quality, metavar="Q",
                          help="JPEG and WebP quality, 1 to 100")

    p = jobs.add_parser("probe", parents=[common], help="a row per video, as CSV and JSON Lines")
    p.add_argument("--verify", action="store_true", help="decode every frame")

    p = jobs.add_parser("frames", parents=[common, pictures], help="frames as pictures")
    pick = p.add_mutually_exclusive_group()
    pick.add_argument("--every", type=positive, metavar="N", help="every Nth frame (default 1)")
    pick.add_argument("--at", type=seconds_list, metavar="TIMES", help="times: 1.5,3,10s")
    pick.add_argument("--frames", type=frame_list, metavar="NUMBERS",
                      help="frame numbers: 0,100,-1 (negative counts from the end)")
    p.add_argument("--format", type=image_format, default="png", help=format_help("png"))

    p = jobs.add_parser("thumbs", parents=[common, pictures], help="one picture per video")
    p.add_argument("--at", type=thumb_time, default=thumb_time("10%"), metavar="TIME",
                   help="a time (2.5s) or a fraction of the length (10%%, the default)")
    p.add_argument("--size", type=box_size, default=[320, 180], metavar="WxH",
                   help="fit within this size (default 320x180)")
    p.add_argument("--format", type=image_format, default="jpg", help=format_help("jpg"))

    p = jobs.add_parser("sheet", parents=[common], help="a contact sheet per video")
    p.add_argument("--rows", type=positive, default=3)
    p.add_argument("--columns", type=positive, default=4)
    p.add_argument("--no-labels", dest="labels", action="store_false",
                   help="no frame numbers under the thumbnails")
    p.add_argument("--format", type=image_format, default="png", help=format_help("png"))

    p = jobs.add_parser("report", help="DIR/index.html over DIR's manifest (written after "
                        "every run too)", description="Write DIR/index.html, a page with a "
                        "row per video of DIR/manifest.jsonl.")
    p.add_argument("out", metavar="DIR", help="a batch's output folder")

    p = jobs.add_parser("transcode", parents=[common], help="re-encode into AVI files")
    p.add_argument("--fourcc", type=fourcc, default="MJPG", help="compressor (default MJPG)")
    p.add_argument("--quality", type=quality, metavar="Q",
                   help="lossy compressors' quality, 1 to 100 (default 90)")
    return parser


# --- main -----------------------------------------------------------------------------

def report_only(args, parser):
    from velimage.batch.report import write_report
    out_dir = os.path.abspath(args.out)
    try:
        print("page %s" % write_report(out_dir))
    except FileNotFoundError:
        parser.error("no manifest in %s: not a batch's output folder" % out_dir)
    except OSError as e:
        parser.error("cannot write the page in %s: %s" % (out_dir, e.strerror or e))
    return EXIT_DONE


# What the jobs run on, beyond the package's own needs: the "batch" extra.
BATCH_NEEDS = ("distributed", "tqdm")


def missing_modules(names=BATCH_NEEDS):
    """The modules of names that this interpreter cannot import (found without importing them)."""
    missing = []
    for name in names:
        try:
            found = importlib.util.find_spec(name) is not None
        except (ImportError, ValueError):  # ValueError: a module blocked in sys.modules
            found = False
        if not found:
            missing.append(name)
    return missing


def run(args, parser):
    if args.job == "report":
        return report_only(args, parser)
    missing = missing_modules()
    if missing:
        print("velimage: the batch jobs need %s, which this Python cannot import; install them "
              "with pip install 'velimage[batch]' (on Debian: apt install %s)"
              % (" and ".join(missing), " ".join("python3-" + m for m in missing)), file=sys.stderr)
        return EXIT_FAILED
    out_dir = os.path.abspath(args.out)
    if args.split and not (args.job == "frames" or (args.job == "probe" and args.verify)):
        parser.error("--split applies to frames and probe --verify")
    if getattr(args, "quality", None) and getattr(args, "format", "jpg") not in ("jpg", "webp"):
        parser.error("--quality applies to --format jpg and webp")
    from velimage.batch import running
    # Local workers start now, ready by the time the videos are found.
    pool = None if args.scheduler else running.local_pool(args.workers)
    try:
        return _run(args, parser, out_dir, pool)
    finally:
        if pool is not None:
            pool.close()


def _run(args, parser, out_dir, pool):
    try:
        os.makedirs(out_dir, exist_ok=True)
        videos = find_videos(args.inputs, out_dir)
    except InputError as e:
        parser.error(str(e))
    except OSError as e:
        parser.error("cannot make the output folder %s: %s" % (out_dir, e.strerror))
    if not videos:
        parser.error("no videos found in %s" % " ".join(args.inputs))

    from velimage.batch.local import WorkersCannotStart
    from velimage.batch.manifest import Manifest
    from velimage.batch.progress import Progress
    from velimage.batch.running import SchedulerError, cluster_client, run_tasks

    outputs.remove_leftovers(out_dir)
    options = job_options(args)
    manifest = Manifest(out_dir, args.job, options)
    done_before = {v.path: None if args.force or v.problem else manifest.complete(v)
                   for v in videos}
    todo = [v for v in videos if not done_before[v.path] and not v.problem]
    progress, interrupted = Progress(len(videos)), False
    try:
        with contextlib.ExitStack() as stack:
            client = None
            if todo:  # a rerun with nothing to do connects to no cluster
                client = stack.enter_context(cluster_client(args.scheduler, pool=pool))
            for video in videos:
                if done_before[video.path]:
                    progress.video(manifest.record(video, "skipped", done_before[video.path]))
                elif video.problem:
                    progress.video(manifest.record(video, "failed", {"reason": video.problem}))

            def finished(video, result):
                progress.video(manifest.record(video, result["status"], result))
            if todo:
                run_tasks(client, args.job, todo, out_dir, options, args.split, finished)
    except (SchedulerError, WorkersCannotStart) as e:
        progress.close()
        print("velimage batch: %s" % e, file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        interrupted = True
    except BaseException:
        manifest.finish(videos)  # a fault of ours: still say what was done
        raise
    lines = manifest.finish(videos)
    if not interrupted:  # no task of ours is still writing: clear dead workers' leftovers
        outputs.remove_leftovers(out_dir)
    if args.job == "probe":
        probing.write_tables(out_dir, lines)
    from velimage.batch.report import write_report
    try:
        write_report(out_dir)
    except OSError as e:  # the work is done and recorded: only the page is missing
        print("velimage batch: cannot write the page in %s: %s" % (out_dir, e.strerror or e),
              file=sys.stderr)
    progress.summary(args.job, lines, manifest.path, interrupted)
    if interrupted:
        return EXIT_INTERRUPTED
    all_done = all(line["status"] in ("done", "skipped") for line in lines)
    return EXIT_DONE if all_done else EXIT_FAILED


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.command == "batch":
        return run(args, parser)
    return EXIT_USAGE
