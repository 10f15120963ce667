"""The compression dialog of new_CAVIFileWriter(name, w, h), driven through a
pseudo-terminal that is the child process's controlling terminal. The child's
standard streams go to /dev/null, so everything seen here came through the
terminal itself."""
import fcntl
import json
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time

import pytest

from conftest import MODULE_DIR

CHILD = r"""
import sys
sys.path.insert(0, %(modules)r)
import pixelcore as pc
import vidreel as vr
writer = vr.new_CAVIFileWriter(%(path)r, 64, 48%(extra)s)
image = pc.CreateVelImage(64, 48)
pc.pystring2VelImage(image, bytes((i * 7 + i // 192) %% 256 for i in range(9216)))
results = [vr.CAVIFileWriter_AppendFrame(writer, image) for _ in range(3)]
vr.delete_CAVIFileWriter(writer)
pc.DisposeVelImage(image)
open(%(result)r, "w").write(repr(results))
"""


def child_command(tmp_path, extra=""):
    path, result = str(tmp_path / "dialog.avi"), str(tmp_path / "result")
    code = CHILD % {"modules": MODULE_DIR, "path": path, "result": result, "extra": extra}
    return [sys.executable, "-c", code], path, result


class Dialog:
    """A child whose controlling terminal is the slave side of a new pty."""

    def __init__(self, tmp_path, extra=""):
        """extra: more arguments of new_CAVIFileWriter, as Python text after the size."""
        cmd, self.path, self.result = child_command(tmp_path, extra)
        self.master, slave = pty.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(slave,),
                                     preexec_fn=take_terminal)
        os.close(slave)
        self.seen = ""

    def expect(self, text, timeout=20):
        """Reads the terminal until text shows; everything seen so far."""
        end = time.monotonic() + timeout
        while text not in self.seen:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r on the terminal; saw:\n%s" % (text, self.seen))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:  # the child closed the terminal
                    data = b""
                if not data:
                    raise AssertionError("terminal closed before %r; saw:\n%s" % (text, self.seen))
                self.seen += data.decode(errors="replace")
        return self.seen

    def answer(self, prompt, reply):
        self.expect(prompt)
        self.seen = self.seen[self.seen.rindex(prompt) + len(prompt):]
        os.write(self.master, reply)

    def finish(self):
        """The child's append results."""
        try:
            assert self.proc.wait(timeout=30) == 0
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            os.close(self.master)
        with open(self.result) as f:
            return eval(f.read())


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                          path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["streams"][0]


COMPRESSOR = "Compressor (number or code, q cancels) ["
QUALITY = "Quality 0-10000 (q cancels) ["


def test_enter_keeps_the_prefilled_compressor(tmp_path):
    dialog = Dialog(tmp_path)
    listing = dialog.expect(COMPRESSOR)
    assert "(64 x 48)" in listing
    assert re.search(r"\b1\s+DIB \s+Full frames \(uncompressed\)", listing)
    assert re.search(r"MJPG\s+Motion JPEG", listing)
    dialog.answer("[DIB ]: ", b"\n")
    assert dialog.finish() == [1, 1, 1]
    stream = probe(dialog.path)
    assert (stream["codec_name"], stream["r_frame_rate"], stream["nb_frames"]) == (
        "rawvideo", "25/1", "3")


def test_choice_by_number_after_a_wrong_answer(tmp_path):
    dialog = Dialog(tmp_path)
    listing = dialog.expect(COMPRESSOR)
    number = re.search(r"(\d+)\s+FFV1\s", listing).group(1)
    dialog.answer(": ", b"NOPE\n")
    dialog.expect("No such compressor")
    dialog.answer(": ", number.encode() + b"\n")
    assert dialog.finish() == [1, 1, 1]
    assert probe(dialog.path)["codec_name"] == "ffv1"


def test_typed_code_and_quality(tmp_path):
    sizes = {}
    for quality in (b"500", b"10000"):
        run = tmp_path / quality.decode()
        run.mkdir()
        dialog = Dialog(run)
        dialog.answer(": ", b"mjpg\n")
        dialog.answer(QUALITY + "9000]: ", b"20000\n")  # out of range: asked again
        dialog.answer(QUALITY + "9000]: ", quality + b"\n")
        assert dialog.finish() == [1, 1, 1]
        stream = probe(dialog.path)
        assert (stream["codec_name"], stream["codec_tag_string"]) == ("mjpeg", "mjpg")
        sizes[quality] = os.path.getsize(dialog.path)
    assert sizes[b"500"] < sizes[b"10000"]


def test_quality_given_to_the_writer_prefills_the_dialog(tmp_path):
    sizes = {}
    for quality in (500, 10000):
        run = tmp_path / str(quality)
        run.mkdir()
        dialog = Dialog(run, ", 25.0, -1, %d" % quality)
        dialog.answer(": ", b"MJPG\n")
        dialog.answer(QUALITY + "%d]: " % quality, b"\n")  # Enter keeps it
        assert dialog.finish() == [1, 1, 1]
        sizes[quality] = os.path.getsize(dialog.path)
    assert sizes[500] < sizes[10000]


@pytest.mark.parametrize("replies", [[b"q\n"], [b"\x04"], [b"MJPG\n", b"q\n"], [b"MJPG\n", b"\x04"]],
                         ids=["cancel", "eof", "cancel-quality", "eof-quality"])
def test_cancel_and_end_of_input_leave_an_empty_writer(tmp_path, replies):
    # An existing file of that name stays as it was.
    old = tmp_path / "dialog.avi"
    old.write_bytes(b"an earlier file")
    dialog = Dialog(tmp_path)
    for reply in replies:
        dialog.answer(": ", reply)
    assert dialog.finish() == [0, 0, 0]
    assert old.read_bytes() == b"an earlier file"


def test_no_terminal_gives_an_empty_writer(tmp_path):
    cmd, path, result = child_command(tmp_path)
    with open(path, "wb") as f:
        f.write(b"an earlier file")
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                          start_new_session=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b""
    with open(result) as f:
        assert eval(f.read()) == [0, 0, 0]
    with open(path, "rb") as f:
        assert f.read() == b"an earlier file"
