"""LoadVelImage decodes in a decoder process of its own: a decoder that
crashes, aborts or hangs costs the load of that file (None and the reason)
and nothing else, on any thread; the next load works, and no dead decoder is
left unreaped. The direct PNG decoder of the decoder process gives the bytes
that FreeImage's reader gives."""
import io
import os
import struct
import threading
import time
import zlib

import numpy as np
import pytest
from PIL import Image

import pixelcore as pc
import pixelfile as pf

needs_hook = pytest.mark.skipif(not hasattr(pf, "_DecoderFault"),
                                reason="test hooks not built (cmake -DVEL_TEST_HOOKS=ON)")
CRASH, HANG, ABORT = 1, 2, 3


def jpeg_file(path, seed=0, size=(96, 64)):
    rng = np.random.default_rng(seed)
    Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)).save(path, quality=90)
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def loaded(path, fmt=pc.VELIMAGE_RGB24, align=4, origin=0):
    """The image's rows with their padding, or None."""
    handle = pf.LoadVelImage(str(path), fmt, align, origin)
    if handle is None:
        return None
    try:
        step = pc.VelImage_widthStep_get(handle)
        data = pc.VelImage2pystring(handle)
        return np.frombuffer(data, np.uint8).reshape(-1, step)
    finally:
        pc.DisposeVelImage(handle, pc.VELIMAGE_ALL)


def pixels(rows, width):
    return rows[:, :width * 3].reshape(rows.shape[0], width, 3)


def zombie_children():
    """Our children that ended and were never reaped."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == me:
                found.append(int(entry))
    return found


@pytest.fixture
def timeout(monkeypatch):
    def set_timeout(seconds):
        monkeypatch.setenv("VEL_IMAGE_DECODER_TIMEOUT", str(seconds))
    return set_timeout


@needs_hook
@pytest.mark.parametrize("kind, reason", [
    (CRASH, "the image decoder stopped on this file: signal 11 (segmentation fault)"),
    (ABORT, "the image decoder stopped on this file: signal 6 (aborted)"),
    (HANG, "the image decoder took longer than 0.5 s on this file"),
])
def test_a_dead_decoder_costs_one_load(tmp_path, timeout, kind, reason):
    path = tmp_path / "a.jpg"
    expected = jpeg_file(path)
    timeout(0.5)
    assert loaded(path) is not None  # a decoder running, to be the one that dies
    pf._DecoderFault(kind, 2)
    assert pixels(loaded(path), 96).shape == expected.shape  # the first load is not the one
    assert loaded(path) is None
    assert pf.last_error() == reason
    for _ in range(3):
        rows = loaded(path)
        assert rows is not None and pf.last_error() is None
    assert np.array_equal(pixels(rows, 96), expected)
    assert zombie_children() == []


@needs_hook
def test_loads_on_threads_while_a_decoder_dies(tmp_path):
    files = [tmp_path / ("%d.jpg" % i) for i in range(4)]
    expected = [jpeg_file(p, seed=i) for i, p in enumerate(files)]
    results, reasons = {}, {}
    pf._DecoderFault(CRASH, 5)

    def work(i):
        for n in range(6):
            rows = loaded(files[i])
            results[i, n] = None if rows is None else pixels(rows, 96)
            reasons[i, n] = pf.last_error()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [key for key, value in results.items() if value is None]
    assert len(failed) == 1, failed
    assert reasons[failed[0]].startswith("the image decoder stopped on this file: signal 11")
    for (i, n), value in results.items():
        if (i, n) not in failed:
            assert np.array_equal(value, expected[i]) and reasons[i, n] is None
    assert zombie_children() == []


def decoder_pids():
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % entry) as f:
                    name = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == me and fields[0] != "Z" and name.startswith("pixelfile-dec"):
                found.append(int(entry))
    return found


def test_a_decoder_killed_while_idle_is_replaced(tmp_path):
    path = tmp_path / "a.jpg"
    expected = jpeg_file(path)
    assert loaded(path) is not None
    pids = decoder_pids()
    assert pids, "no decoder process beside the interpreter"
    for pid in pids:
        os.kill(pid, 9)
    while set(pids) - set(zombie_children()):  # until each has ended
        time.sleep(0.01)
    rows = loaded(path)
    assert rows is not None, pf.last_error()
    assert np.array_equal(pixels(rows, 96), expected)
    assert zombie_children() == []


def test_a_forked_child_loads_with_decoders_of_its_own(tmp_path):
    path = tmp_path / "a.jpg"
    expected = jpeg_file(path)
    assert loaded(path) is not None
    pid = os.fork()
    if pid == 0:
        try:
            ok = all(np.array_equal(pixels(loaded(path), 96), expected) for _ in range(3))
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert status == 0
    assert np.array_equal(pixels(loaded(path), 96), expected)


def test_the_time_limit_setting_is_read_at_each_load(tmp_path, timeout):
    # A limit too short for any decode: the load fails as a hang does, and the next,
    # with the default back, works.
    path = tmp_path / "a.png"
    Image.new("RGB", (4000, 3000), (10, 20, 30)).save(path, compress_level=1)
    timeout(0.000001)
    assert loaded(path) is None
    assert pf.last_error() == "the image decoder took longer than 1e-06 s on this file"
    timeout(10)
    assert loaded(path) is not None


# ---------------------------------------------------------------- direct PNG decoder

def chunk(kind, data, crc=None):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) if crc is None else crc))


def png_bytes(samples, depth, colour, idat_parts=1, broken_text=False):
    """A PNG of the samples (height, width, channels) of `depth` bits, every
    filter type in turn by row, its data split over idat_parts IDATs. With
    broken_text, a tEXt chunk whose CRC is wrong: the direct decoder leaves
    such a file to FreeImage, and libpng skips the chunk and reads the rest."""
    height, width, channels = samples.shape
    bpp = channels * depth // 8
    raw = samples.astype(">u2" if depth == 16 else np.uint8).reshape(height, -1).view(np.uint8)
    raw = raw.reshape(height, width * bpp).astype(np.int32)
    rows, prior = [], np.zeros(width * bpp, np.int32)
    for y in range(height):
        line, kind = raw[y], y % 5
        left = np.concatenate([np.zeros(bpp, np.int32), line[:-bpp]])
        upleft = np.concatenate([np.zeros(bpp, np.int32), prior[:-bpp]])
        if kind == 0:
            filtered = line
        elif kind == 1:
            filtered = line - left
        elif kind == 2:
            filtered = line - prior
        elif kind == 3:
            filtered = line - (left + prior) // 2
        else:
            p = left + prior - upleft
            pa, pb, pc_ = abs(p - left), abs(p - prior), abs(p - upleft)
            filtered = line - np.where((pa <= pb) & (pa <= pc_), left, np.where(pb <= pc_, prior, upleft))
        rows.append(bytes([kind]) + (filtered & 0xFF).astype(np.uint8).tobytes())
        prior = line
    packed = zlib.compress(b"".join(rows))
    cut = max(1, len(packed) // idat_parts + 1)
    idats = b"".join(chunk(b"IDAT", packed[i:i + cut]) for i in range(0, len(packed), cut))
    text = chunk(b"tEXt", b"Comment\0x", crc=0) if broken_text else b""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
            + text + chunk(b"gAMA", struct.pack(">I", 100000)) + idats + chunk(b"IEND", b""))


PNG_KINDS = [(0, 1), (2, 3), (4, 2), (6, 4)]  # colour type, channels


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("colour, channels", PNG_KINDS)
def test_direct_png_decoder_gives_freeimages_pixels(tmp_path, depth, colour, channels):
    rng = np.random.default_rng(colour * 100 + depth)
    width, height = 17, 11
    samples = rng.integers(0, 1 << depth, (height, width, channels))
    # What the picture is: the high byte of each sample, grey repeated, alpha dropped.
    high = (samples >> (depth - 8)).astype(np.uint8)
    expected = np.repeat(high[:, :, :1], 3, axis=2) if channels <= 2 else high[:, :, :3]
    direct, freeimage = tmp_path / "direct.png", tmp_path / "freeimage.png"
    direct.write_bytes(png_bytes(samples, depth, colour, idat_parts=3))
    freeimage.write_bytes(png_bytes(samples, depth, colour, broken_text=True))
    for fmt, align, origin in [(pc.VELIMAGE_RGB24, 4, 0), (pc.VELIMAGE_BGR24, 8, 1), (pc.VELIMAGE_BGR24, 1, 0)]:
        ours, theirs = loaded(direct, fmt, align, origin), loaded(freeimage, fmt, align, origin)
        assert theirs is not None and ours is not None, pf.last_error()
        assert np.array_equal(ours, theirs)  # padding included
        picture = pixels(ours, width)[::-1 if origin else 1]
        assert np.array_equal(picture[:, :, ::-1] if fmt == pc.VELIMAGE_BGR24 else picture, expected)


@pytest.mark.parametrize("damage", ["idat-crc", "short-data", "long-data", "bad-filter"])
def test_damaged_png_is_answered_as_freeimage_answers(tmp_path, damage):
    samples = np.random.default_rng(5).integers(0, 256, (9, 7, 3))
    good = png_bytes(samples, 8, 2)
    at = good.index(b"IDAT")
    length = struct.unpack(">I", good[at - 4:at])[0]
    body = good[at + 4:at + 4 + length]
    raw = zlib.decompress(body)
    if damage == "idat-crc":
        bad = good[:at + 4 + length] + b"\0\0\0\0" + good[at + 8 + length:]
    else:
        raw = {"short-data": raw[:-7], "long-data": raw + bytes(7),
               "bad-filter": b"\x07" + raw[1:]}[damage]
        bad = good[:at - 4] + chunk(b"IDAT", zlib.compress(raw)) + good[at + 8 + length:]
    path = tmp_path / "bad.png"
    path.write_bytes(bad)
    got = loaded(path)  # FreeImage's answer, whatever it is; never a crash
    if got is None:
        assert pf.last_error()
    else:
        assert got.shape[0] == 9


# ---------------------------------------------------------------- the decoder's surroundings

# Sanitizer builds' decoders set no address-space limit (their shadow memory needs terabytes).
SANITIZED = bool(os.environ.get("VEL_SANITIZED")) or "libtsan" in os.environ.get("LD_PRELOAD", "")


def kill_decoders():
    """Ends the idle decoders, so that the next load starts a new one."""
    pids = decoder_pids()
    for pid in pids:
        os.kill(pid, 9)
    while set(pids) - set(zombie_children()):
        time.sleep(0.01)


@pytest.mark.skipif(SANITIZED, reason="sanitizer builds set no address-space limit")
def test_the_memory_limit_setting_is_read_at_each_load(tmp_path, monkeypatch):
    path = tmp_path / "big.png"
    Image.new("RGB", (4000, 3000), (10, 20, 30)).save(path, compress_level=1)
    monkeypatch.setenv("VEL_IMAGE_DECODER_MEMORY", "40")  # MiB: less than the picture's rows
    assert loaded(path) is None
    assert pf.last_error().endswith("under the image decoder's limit of 40 MiB "
                                    "(VEL_IMAGE_DECODER_MEMORY) (errno 12)")
    monkeypatch.delenv("VEL_IMAGE_DECODER_MEMORY")
    rows = loaded(path)
    assert rows is not None and (rows[:, :3] == [10, 20, 30]).all()


def test_signals_to_the_waiting_thread_do_not_break_a_load(tmp_path):
    import signal
    path = tmp_path / "big.png"
    Image.new("RGB", (2000, 1500), (10, 20, 30)).save(path)
    caught = []
    old = signal.signal(signal.SIGALRM, lambda *_: caught.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        results = [loaded(path) for _ in range(5)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert caught
    assert all(r is not None and (r[:, :3] == [10, 20, 30]).all() for r in results), pf.last_error()


def test_a_decoder_gets_none_of_the_interpreters_files(tmp_path):
    secret = tmp_path / "secret"
    fd = os.open(secret, os.O_CREAT | os.O_RDWR)
    os.set_inheritable(fd, True)  # as a careless caller may leave one
    try:
        kill_decoders()
        path = tmp_path / "a.jpg"
        jpeg_file(path)
        assert loaded(path) is not None
        pids = decoder_pids()
        assert pids
        for pid in pids:
            names = os.listdir("/proc/%d/fd" % pid)
            targets = [os.readlink("/proc/%d/fd/%s" % (pid, n)) for n in names]
            assert str(secret) not in targets
            assert sorted(int(n) for n in names)[:4] == [0, 1, 2, 3] and len(names) <= 5, targets
    finally:
        os.close(fd)


@needs_hook
def test_the_interpreter_runs_on_while_a_load_waits(tmp_path, timeout):
    path = tmp_path / "a.jpg"
    jpeg_file(path)
    timeout(1)
    pf._DecoderFault(HANG, 1)
    counted, done = [0], threading.Event()

    def count():
        while not done.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        assert loaded(path) is None
    finally:
        done.set()
        counter.join()
    assert counted[0] > 100_000  # a second of Python work beside the waiting load


def test_the_module_finds_the_decoder_beside_itself(tmp_path):
    import shutil
    import subprocess
    import sys
    from conftest import MODULE_DIR
    picture = tmp_path / "a.jpg"
    jpeg_file(picture)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import pixelfile as pf; "
            "print(pf.LoadVelImage(sys.argv[2]) is not None, pf.last_error())")
    for keep in (True, False):
        copy = tmp_path / ("modules-%s" % keep)
        shutil.copytree(MODULE_DIR, copy, ignore=None if keep else shutil.ignore_patterns("pixelfile-decoder"))
        out = subprocess.run([sys.executable, "-c", code, str(copy), str(picture)], capture_output=True,
                             text=True, check=True).stdout
        if keep:
            assert out.strip() == "True None"
        else:
            assert out.startswith("False the image decoder is missing: %s/pixelfile-decoder" % copy), out
