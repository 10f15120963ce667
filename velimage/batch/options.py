"""The batch's option values: parsed from the command line into JSON values, since
they travel to workers and a rerun compares them with the manifest's."""
import argparse
import fractions
import re

IMAGE_FORMATS = {"png": "png", "jpg": "jpg", "jpeg": "jpg", "bmp": "bmp", "tif": "tif",
                 "tiff": "tif", "webp": "webp", "ppm": "ppm"}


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


def format_help(default):
    """The --format help: every picture format the jobs write, from IMAGE_FORMATS."""
    names = list(dict.fromkeys(IMAGE_FORMATS.values()))
    names = [n + " (default)" if n == default else n for n in names]
    return "%s or %s" % (", ".join(names[:-1]), names[-1])


def image_format(text):
    if text.lower() not in IMAGE_FORMATS:
        raise argparse.ArgumentTypeError("one of %s: %r" % (", ".join(IMAGE_FORMATS), text))
    return IMAGE_FORMATS[text.lower()]


def fourcc(text):
    if not 1 <= len(text) <= 4 or not text.isascii() or not text.isprintable():
        raise argparse.ArgumentTypeError("a four-character code such as MJPG: %r" % text)
    return text.ljust(4)


JOB_OPTIONS = {
    "probe": ["verify"],
    "frames": ["every", "at", "frames", "format", "quality"],
    "thumbs": ["at", "size", "format", "quality"],
    "sheet": ["rows", "columns", "labels", "format"],
    "transcode": ["fourcc", "quality"],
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
