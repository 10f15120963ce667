"""Every module's main calls with the n-th allocation failing.

The hook in tests/alloc_fail (preloaded into a child interpreter) makes the
n-th allocation after vel_alloc_fail_arm(n) fail: malloc and its kin, so
FFmpeg's av_malloc and FreeImage's allocations too. For n = 1, 2, 3, ...
(every n up to 64, then about 12 % apart) each call runs in a process of its
own, until it makes fewer than n allocations. Every run must end in the
call's success or its documented failure value, or MemoryError; never in
another exception or a crash. A crash after an allocation that FFmpeg or
FreeImage asked for itself is that library's fault: it is printed with its n,
and the sweep goes on. Leaks are the C++ sweep's (LeakSanitizer) and the leak
loops' to find: the interpreter keeps memory of its own.
"""
import json
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR
from media_tools import make_clip

HOOK = os.path.join(os.path.dirname(MODULE_DIR), "tests", "libvelallocfail.so")

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("VEL_SANITIZED")),
                       reason="the sanitizer's allocator cannot be failed by a preloaded hook"),
    pytest.mark.skipif(not os.path.exists(HOOK), reason="tests/alloc_fail not built"),
]

CHILD = r"""
import ctypes, json, os, sys, tempfile
sys.path.insert(0, %(modules)r)
import pixelcore as pc, vidreel as vr, pixelfile as pf, filmscan as fs
op_name, folder = sys.argv[1:3]
hook = ctypes.CDLL(None)
hook.vel_alloc_fail_arm.argtypes = [ctypes.c_long]
hook.vel_alloc_fail_disarm.restype = ctypes.c_long
FFV1 = int.from_bytes(b"FFV1", "little")
clip, picture, movie = (os.path.join(folder, n) for n in ("clip.avi", "picture.png", "movie.mov"))
frame = pc.CreateVelImage(64, 48)
pc.pystring2VelImage(frame, bytes(range(256)) * 36)
with open(clip, "rb") as f:
    clip_bytes = f.read()


def image():
    im = pc.CreateVelImage(64, 48)
    if im is None:
        return False
    try:
        data = pc.VelImage2pystring(im)
    finally:
        pc.DisposeVelImage(im)
    assert len(data) == 64 * 48 * 3
    return True


def avi_read():
    reader = vr.new_CAVIFileReader(clip)
    if reader is None:
        return False
    try:
        opened = vr.CAVIFileReader_IsOpen(reader)
        assert opened in (0, 1)
        got = vr.CAVIFileReader_GetFrameN(reader, 5) if opened else None
    finally:
        vr.delete_CAVIFileReader(reader)
    return opened == 1 and got is not None


def avi_write():
    writer = vr.new_CAVIFileWriter(os.path.join(folder, "out.avi"), 64, 48, 25.0, FFV1)
    if writer is None:
        return False
    try:
        results = [vr.CAVIFileWriter_AppendFrame(writer, frame) for _ in range(3)]
    finally:
        vr.delete_CAVIFileWriter(writer)
    assert set(results) <= {0, 1}
    return results == [1, 1, 1]


def load():
    im = pf.LoadVelImage(picture)
    if im is None:
        return False
    pc.DisposeVelImage(im)
    return True


def save():
    result = pf.SaveVelImage(os.path.join(folder, "out.png"), frame)
    assert result in (0, 1)
    return result == 1


def stream_read():
    # The engine reads a Python file object (the lock taken for each read) and
    # renders a batch of frames into a buffer.
    import io
    reader = vr._new_reader("clip", pc.VELIMAGE_RGB24, 0, None, io.BytesIO(clip_bytes))
    if reader is None:
        return False
    try:
        if not vr.CAVIFileReader_IsOpen(reader):
            return False
        vr._read_frames(reader, [5, 2, 5], bytearray(64 * 48 * 3 * 3), "rgb24")
    finally:
        vr.delete_CAVIFileReader(reader)
    return True


def movie_frame():
    reader = fs.new_QTMovieReader()
    if reader is None:
        return False
    if not fs.SetupQTMovieReader(reader, movie, pc.VELIMAGE_RGB24):
        return False  # a failed setup releases the reader itself
    try:
        fs.QTMR_goto(reader, 200)
    finally:
        fs.DisposeQTMovieReader(reader)
    return True


op = globals()[op_name]
fs.DoQTInit()
op()  # once unarmed: one-time set-up is done before the counting


def run_once(n):
    # The outcome's exit status: 0 failed cleanly, 1 ran whole and succeeded,
    # 2 failed with no allocation failing, 5 another exception, 97/98 a crash.
    log = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:
        os.dup2(log.fileno(), 2)
        hook.vel_alloc_fail_catch_crashes()
        hook.vel_alloc_fail_arm(n)
        try:
            ok = op()
        except MemoryError:
            ok = False
        except BaseException as e:
            hook.vel_alloc_fail_disarm()
            os.write(2, repr(e).encode())
            os._exit(5)
        hook.vel_alloc_fail_disarm()
        os._exit(0 if hook.vel_alloc_fail_failed() else 1 if ok else 2)
    _, status = os.waitpid(pid, 0)
    log.seek(0)
    return os.waitstatus_to_exitcode(status), log.read().decode(errors="replace")[:3000]


n = 1
while True:
    code, err = run_once(n)
    print("run " + json.dumps({"n": n, "code": code, "stderr": err if code else ""}), flush=True)
    # On past a library's own crash, which the test passes over; stop at the
    # whole run or any fault of ours.
    if code == 1 or code not in (0, 97):
        break
    n = n + 1 if n < 64 else n + n // 8
"""

@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("alloc")
    make_clip(str(folder / "clip.avi"), "-c:v", "mpeg4", "-g", "4", frames=8)
    make_clip(str(folder / "movie.mov"), "-c:v", "mpeg4", "-g", "4", frames=8)
    from PIL import Image
    Image.new("RGB", (13, 7), (200, 30, 90)).save(folder / "picture.png")
    return folder


@pytest.mark.parametrize("op", ["image", "avi_read", "avi_write", "load", "save", "movie_frame",
                                "stream_read"])
def test_every_failed_allocation_gives_the_failure_value(fixtures, op):
    env = dict(os.environ, LD_PRELOAD=HOOK)
    out = subprocess.run([sys.executable, "-c", CHILD % {"modules": MODULE_DIR}, op,
                          str(fixtures)], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    runs = [json.loads(line[4:]) for line in out.stdout.splitlines() if line.startswith("run {")]
    assert runs, out.stderr[-3000:]
    for run in runs:
        if run["code"] == 97:
            print("%s: a library's own crash with allocation %d failing" % (op, run["n"]))
        else:
            assert run["code"] in (0, 1), "%s with allocation %d failing: exit %d\n%s" % (
                op, run["n"], run["code"], run["stderr"])
    assert runs[-1]["code"] == 1, "the sweep did not reach a whole run"
    print("%s: %d runs, up to allocation %d" % (op, len(runs), runs[-1]["n"]))
