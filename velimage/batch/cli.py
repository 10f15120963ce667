"""velimage batch JOB INPUTS... --out DIR [options]: the command line.

Exit status: 0 when every video is done (or was already), 1 when some failed,
2 for a usage error (argparse's own code), 130 after Ctrl-C.
"""
import argparse
import contextlib
import csv
import io
import json
import os
import re
import sys
import fractions

from velimage.batch import outputs
from velimage.batch.inputs import InputError, find_videos

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
IMAGE_FORMATS = {"png": "png", "jpg": "jpg", "jpeg": "jpg", "bmp": "bmp", "tif": "tif",
                 "tiff": "tif", "webp": "webp", "ppm": "ppm"}


# --- option values --------------------------------------------------------------------

def _number(text):
    try:
        return fractions.Fraction(text)
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError("not a number: %r" % text)


def seconds_list(text):
    """'1.5,3,10s' -> ['3/2', '3', '10']: exact times in seconds, kept as text for JSON."""
    times = []
    for part in text.split(","):
        value = _number(part.strip().removesuffix("s"))
        if value < 0:
            raise argparse.ArgumentTypeError("times count from the start: %r" % part)
        times.append(str(value))
    return times


def frame_list(text):
    try:
        return [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("frame numbers are whole numbers: %r" % text)


def thumb_time(text):
    """'10%' -> ['fraction', '1/10']; '2.5s' or '2.5' -> ['seconds', '5/2']."""
    text = text.strip()
    if text.endswith("%"):
        value = _number(text[:-1]) / 100
        if not 0 <= value <= 1:
            raise argparse.ArgumentTypeError("a fraction of the length is 0%% to 100%%: %r" % text)
        return ["fraction", str(value)]
    value = _number(text.removesuffix("s"))
    if value < 0:
        raise argparse.ArgumentTypeError("times count from the start: %r" % text)
    return ["seconds", str(value)]


def box_size(text):
    m = re.fullmatch(r"(\d+)[xX](\d+)", text.strip())
    if not m or int(m.group(1)) < 1 or int(m.group(2)) < 1:
        raise argparse.ArgumentTypeError("a size is WIDTHxHEIGHT, such as 320x180: %r" % text)
    return [int(m.group(1)), int(m.group(2))]


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("a whole number of 1 or more: %r" % text)
    return value


def quality(text):
    value = positive(text)
    if value > 100:
        raise argparse.ArgumentTypeError("quality is 1 to 100: %r" % text)
    return value


def image_format(text):
    if text.lower() not in IMAGE_FORMATS:
        raise argparse.ArgumentTypeError("one of %s: %r" % (", ".join(IMAGE_FORMATS), text))
    return IMAGE_FORMATS[text.lower()]


def fourcc(text):
    if not 1 <= len(text) <= 4 or not text.isascii() or not text.isprintable():
        raise argparse.ArgumentTypeError("a four-character code such as MJPG: %r" % text)
    return text.ljust(4)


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
    p.add_argument("--format", type=image_format, default="png", help="png (default) or jpg")

    p = jobs.add_parser("thumbs", parents=[common, pictures], help="one picture per video")
    p.add_argument("--at", type=thumb_time, default=thumb_time("10%"), metavar="TIME",
                   help="a time (2.5s) or a fraction of the length (10%%, the default)")
    p.add_argument("--size", type=box_size, default=[320, 180], metavar="WxH",
                   help="fit within this size (default 320x180)")
    p.add_argument("--format", type=image_format, default="jpg", help="jpg (default) or png")

    p = jobs.add_parser("sheet", parents=[common], help="a contact sheet per video")
    p.add_argument("--rows", type=positive, default=3)
    p.add_argument("--columns", type=positive, default=4)
    p.add_argument("--no-labels", dest="labels", action="store_false",
                   help="no frame numbers under the thumbnails")
    p.add_argument("--format", type=image_format, default="png", help="png (default) or jpg")

    p = jobs.add_parser("transcode", parents=[common], help="re-encode into AVI files")
    p.add_argument("--fourcc", type=fourcc, default="MJPG", help="compressor (default MJPG)")
    return parser


JOB_OPTIONS = {
    "probe": ["verify"],
    "frames": ["every", "at", "frames", "format", "quality"],
    "thumbs": ["at", "size", "format", "quality"],
    "sheet": ["rows", "columns", "labels", "format"],
    "transcode": ["fourcc"],
}


def job_options(args):
    """The options that shape a job's outputs, as JSON values: a rerun skips a video only
    when they are the same."""
    options = {k: getattr(args, k) for k in JOB_OPTIONS[args.job]}
    if args.job == "frames":
        options["numbers"] = options.pop("frames")
        if options["at"] is None and options["numbers"] is None:
            options["every"] = options["every"] or 1
    return options


# --- probe's tables -------------------------------------------------------------------

def write_probe_tables(out_dir, lines):
    rows = [line["probe"] for line in lines if line.get("probe")]
    from velimage.batch.probing import FIELDS
    text = io.StringIO()
    table = csv.DictWriter(text, FIELDS, lineterminator="\n")
    table.writeheader()
    table.writerows(rows)
    for name, data in (("probe.csv", text.getvalue()),
                       ("probe.jsonl", "".join(json.dumps(r) + "\n" for r in rows))):
        with outputs.written(os.path.join(out_dir, name)) as tmp:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(data)


# --- main -----------------------------------------------------------------------------

def run(args, parser):
    out_dir = os.path.abspath(args.out)
    if args.split and not (args.job == "frames" or (args.job == "probe" and args.verify)):
        parser.error("--split applies to frames and probe --verify")
    if getattr(args, "quality", None) and args.format not in ("jpg", "webp"):
        parser.error("--quality applies to --format jpg and webp")
    try:
        os.makedirs(out_dir, exist_ok=True)
        videos = find_videos(args.inputs, out_dir)
    except InputError as e:
        parser.error(str(e))
    except OSError as e:
        parser.error("cannot make the output folder %s: %s" % (out_dir, e.strerror))
    if not videos:
        parser.error("no videos found in %s" % " ".join(args.inputs))

    from velimage.batch.manifest import Manifest
    from velimage.batch.progress import Progress
    from velimage.batch.running import SchedulerError, cluster_client, run_tasks

    outputs.remove_leftovers(out_dir)
    options = job_options(args)
    manifest = Manifest(out_dir, args.job, options)
    done_before = {v.path: None if args.force else manifest.complete(v) for v in videos}
    todo = [v for v in videos if not done_before[v.path]]
    progress, interrupted = Progress(len(videos)), False
    try:
        with contextlib.ExitStack() as stack:
            client = stack.enter_context(cluster_client(args.scheduler, args.workers)) if todo else None
            for video in videos:
                if done_before[video.path]:
                    progress.video(manifest.record(video, "skipped", done_before[video.path]))

            def finished(video, result):
                progress.video(manifest.record(video, result["status"], result))
            if todo:
                run_tasks(client, args.job, todo, out_dir, options, args.split, finished)
    except SchedulerError as e:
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
        write_probe_tables(out_dir, lines)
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
