"""One video's work, run on a worker: each job opens the video, writes its outputs
through temporary names and returns a plain dict. Nothing here raises: a video
that cannot be done comes back with status "failed" and the reason in words.

A task is a dict: job, path, name (the output name under out), out, options, and
range ([start, stop) of frame numbers for one part of a split video, else None).
"""
import fractions
import os
import time

from velimage.batch import outputs, probing
from velimage.batch.saving import OrderedSaver
from velimage.batch.scale import fit, resize_area
from velimage.batch.video import Video, VideoError, avi_writer, frame_reader, reason, save_picture


def run_task(task):
    """Do one task; returns {status, outputs, frames, reason, warning, probe, seconds}."""
    t0 = time.perf_counter()
    result = {"status": "done", "outputs": [], "frames": 0, "reason": None, "warning": None}
    try:
        with Video(task["path"]) as video:
            result["warning"] = video.warning
            result["video"] = probing.facts(video)
            JOBS[task["job"]](video, task, result)
    except Exception as e:  # even a fault of ours must end as this video's line
        result.update(status="failed", reason=reason(e, task["path"]))
    result["seconds"] = round(time.perf_counter() - t0, 3)
    return result


def count_frames(path):
    """Frames in the video at path, or the reason it cannot be read (for --split)."""
    try:
        with Video(path) as video:
            return {"frames": video.frames, "reason": None}
    except Exception as e:
        return {"frames": 0, "reason": reason(e, path)}


def _in_range(numbers, task):
    if task["range"] is None:
        return numbers
    start, stop = task["range"]
    return [n for n in numbers if start <= n < stop]


def frame_numbers(video, options):
    """The frames the frames job saves, in order, each once."""
    if options.get("numbers") is not None:
        picks = [n if n >= 0 else video.frames + n for n in options["numbers"]]
        picks = [n for n in picks if 0 <= n < video.frames]
    elif options.get("at") is not None:
        picks = [video.frame_at(t, clamp=False) for t in options["at"]]
        picks = [n for n in picks if n is not None]  # times past the end
    else:
        picks = range(0, video.frames, options.get("every", 1))
    return sorted(set(picks))


def do_probe(video, task, result):
    row = probing.describe(video)
    if task["options"].get("verify"):
        start, stop = task["range"] or (0, video.frames)
        row["decodes"] = True
        for n in range(start, stop):
            try:
                video.view(n)
            except Exception as e:
                row["decodes"] = False
                result.update(status="failed", reason=reason(e, task["path"]))
                break
            result["frames"] += 1
    result["probe"] = row


def do_frames(video, task, result):
    options = task["options"]
    digits = max(6, len(str(video.frames - 1)))

    def saved(final):
        result["outputs"].append(outputs.relative(task["out"], final))
        result["frames"] += 1
    with OrderedSaver(options.get("quality"), saved, batch=video.chunk) as saver:
        for n, frame in video.frames_of(_in_range(frame_numbers(video, options), task)):
            final = outputs.frame_path(task["out"], task["name"], n, digits, options["format"])
            saver.save(final, frame)


def thumb_frame(video, at):
    """The frame a thumbnail shows: at is ("fraction", f) of the length or ("seconds", s)."""
    kind, value = at[0], fractions.Fraction(at[1])
    return video.frame_at(value * fractions.Fraction(video.duration) if kind == "fraction"
                          else value)


def do_thumbs(video, task, result):
    options = task["options"]
    [(_, frame)] = video.frames_of([thumb_frame(video, options["at"])])
    width, height = fit(video.width, video.height, *options["size"])
    final = outputs.single_path(task["out"], task["name"], options["format"])
    with outputs.written(final) as tmp:
        save_picture(tmp, resize_area(frame, width, height), options.get("quality"))
    result.update(outputs=[outputs.relative(task["out"], final)], frames=1)


def do_sheet(video, task, result):
    from velimage._sheet import contact_sheet  # the sheet's drawing needs only this job
    options = task["options"]
    final = outputs.single_path(task["out"], task["name"], options["format"])
    with outputs.written(final) as tmp, frame_reader(video.path) as reader:
        cells = contact_sheet(reader, tmp, options["columns"], options["rows"], options["labels"])
    result.update(outputs=[outputs.relative(task["out"], final)], frames=len(cells))


def do_transcode(video, task, result):
    options = task["options"]
    final = outputs.single_path(task["out"], task["name"], "avi")
    if os.path.abspath(final) == os.path.abspath(task["path"]):
        raise VideoError("the output would replace the input")
    with outputs.written(final) as tmp:
        with avi_writer(tmp, video, options["fourcc"], options.get("quality")) as writer:
            for n in range(video.frames):
                writer.write(video.view(n))
                result["frames"] += 1
    result["outputs"] = [outputs.relative(task["out"], final)]


JOBS = {"probe": do_probe, "frames": do_frames, "thumbs": do_thumbs, "sheet": do_sheet,
        "transcode": do_transcode}
