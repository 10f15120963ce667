"""DIR/manifest.jsonl: one JSON line per video saying what the batch did with it.

Fields: input (the video's path), name (its output name under DIR), job,
options, status (done, skipped, failed or cancelled), outputs (paths under DIR),
frames, seconds, reason (why it failed, in words; null otherwise), warning (why
only part of it was done: a truncated file; null otherwise), retries (each time
its task was started again because the worker running it was lost: worker,
cause, and frames for a part of a split video), input_size and input_mtime (to
tell a changed input), video (its codec, width, height, frames, fps and
duration, when it opened), and probe (probe's row).

Lines stream into manifest.jsonl.partial as videos finish, so a batch killed
outright still leaves a record; when the batch ends, normally or by Ctrl-C,
every video gets its line, in input order, in manifest.jsonl, followed by the
lines of earlier runs for videos this run did not name.
"""
import json
import os

from velimage.batch import outputs

NAME = "manifest.jsonl"
STREAM = NAME + ".partial"


def _read_lines(path):
    lines = {}
    try:
        with open(path, encoding="utf-8") as f:
            for text in f:
                try:
                    line = json.loads(text)
                    lines[line["input"]] = line
                except (ValueError, KeyError, TypeError):
                    continue  # a line cut short by a killed run
    except OSError:
        pass
    return lines


def _stat(path):
    try:
        st = os.stat(path)
        return st.st_size, st.st_mtime_ns
    except OSError:
        return None, None


class Manifest:
    def __init__(self, out_dir, job, options):
        self.out_dir, self.job, self.options = out_dir, job, options
        self.path = os.path.join(out_dir, NAME)
        self.stream_path = os.path.join(out_dir, STREAM)
        self.previous = _read_lines(self.path)
        self.previous.update(_read_lines(self.stream_path))  # a killed run's later word
        self.lines = {}
        self.stream = None  # opened by the first line, so a batch that never starts writes none

    def complete(self, video):
        """The earlier line of this video when its outputs are complete for the same job,
        options and unchanged input; else None."""
        old = self.previous.get(video.path)
        if not old or old.get("status") not in ("done", "skipped"):
            return None
        size, mtime = _stat(video.path)
        same = (old.get("job"), old.get("options"), old.get("name"), old.get("input_size"),
                old.get("input_mtime")) == (self.job, self.options, video.name, size, mtime)
        outputs_there = all(os.path.isfile(os.path.join(self.out_dir, p))
                            for p in old.get("outputs", []))
        return old if same and outputs_there else None

    def record(self, video, status, result):
        """Write one video's line (result: outputs, frames, seconds, reason, probe)."""
        size, mtime = _stat(video.path)
        line = {
            "input": video.path, "name": video.name, "job": self.job, "options": self.options,
            "status": status, "outputs": result.get("outputs", []),
            "frames": result.get("frames", 0), "seconds": result.get("seconds", 0),
            "reason": result.get("reason"), "warning": result.get("warning"),
            "retries": result.get("retries", []),
            "input_size": size, "input_mtime": mtime,
        }
        if result.get("video") is not None:
            line["video"] = result["video"]
        if result.get("probe") is not None:
            line["probe"] = result["probe"]
        self.lines[video.path] = line
        if self.stream is None:
            self.stream = open(self.stream_path, "w", encoding="utf-8")
        self.stream.write(json.dumps(line) + "\n")
        self.stream.flush()
        return line

    def finish(self, videos):
        """Give every video not recorded a cancelled line; write the manifest in input order."""
        for video in videos:
            if video.path not in self.lines:
                self.record(video, "cancelled", {"reason": "not done: the batch was interrupted"})
        self.stream.close()
        ours = [self.lines[v.path] for v in videos]
        earlier = [line for path, line in self.previous.items() if path not in self.lines]
        with outputs.written(self.path) as tmp:
            with open(tmp, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(line) + "\n" for line in ours + earlier)
        os.remove(self.stream_path)
        return ours
