"""What the user sees while a batch runs: a tqdm bar on a terminal (videos done,
frames per second, time left), one line per video otherwise, and one summary."""
import sys
import time


def notes(line):
    """What a user must not miss about a video beside its status: the warning (part
    of it missing) and each retry with its cause, one text each."""
    found = []
    if line.get("warning") and line["status"] != "skipped":
        found.append("warning: %s" % line["warning"])
    for k, retry in enumerate(line.get("retries") or [], 1):
        part = " (frames %d-%d)" % (retry["frames"][0], retry["frames"][1] - 1) \
            if retry.get("frames") else ""
        found.append("retry %d%s: %s" % (k, part, retry["cause"]))
    return found


class Progress:
    def __init__(self, total, out=sys.stdout, bar=None):
        self.out = out
        self.t0 = time.perf_counter()
        self.frames = 0
        use_bar = sys.stderr.isatty() if bar is None else bar
        self.bar = None
        if use_bar:  # tqdm only for a terminal
            from tqdm import tqdm  # type: ignore[import]  # Debian ships no stubs for it
            # No monitor thread: local workers that replace dead ones are forked from
            # this process, which must then run no other thread.
            tqdm.monitor_interval = 0
            self.bar = tqdm(total=total, unit="video", dynamic_ncols=True)

    def video(self, line):
        """One video's manifest line has been written."""
        if line["status"] != "skipped":
            self.frames += line["frames"]
        extra = "".join("; " + text for text in notes(line))
        if self.bar is not None:
            # Above the bar: failures, and any video with a warning or a retry.
            if line["status"] == "failed":
                self.bar.write("failed  %s: %s%s" % (line["input"], line["reason"], extra),
                               file=sys.stderr)
            elif extra:
                self.bar.write("%-7s %s%s" % (line["status"], line["input"], extra),
                               file=sys.stderr)
            elapsed = max(time.perf_counter() - self.t0, 1e-9)
            self.bar.set_postfix_str("%.0f frames/s" % (self.frames / elapsed), refresh=False)
            self.bar.update(1)
        elif line["status"] == "failed":
            print("failed   %s: %s%s" % (line["input"], line["reason"], extra), file=self.out,
                  flush=True)
        elif line["status"] != "cancelled":
            print("%-8s %s  %d frames  %.2f s%s" % (line["status"], line["input"], line["frames"],
                                                     line["seconds"], extra),
                  file=self.out, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()

    def summary(self, job, lines, manifest_path, interrupted=False):
        """One line: how many videos ended in each way, the time, where the manifest is."""
        self.close()
        c = {s: sum(line["status"] == s for line in lines)
             for s in ("done", "skipped", "failed", "cancelled")}
        text = "%s: %d done, %d skipped, %d failed" % (job, c["done"], c["skipped"], c["failed"])
        if c["cancelled"] or interrupted:
            text += ", %d not done (interrupted)" % c["cancelled"]
        print("%s in %.1f s; manifest %s" % (text, time.perf_counter() - self.t0, manifest_path),
              file=self.out, flush=True)
