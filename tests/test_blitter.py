"""The image blitter drawing into real X drawables (Xvfb), read back with python-xlib."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pixelcore as pc

Xlib = pytest.importorskip("Xlib")
from Xlib import X  # noqa: E402
from Xlib import display as xdisplay  # noqa: E402

FILL = (0x20, 0x30, 0x40)  # what an untouched pixel of a test pixmap holds (R, G, B)
DISPATCH_ERROR = "No matching function for overloaded 'CVelImageBlitter_Blit'"


def start_xvfb(depth=24, *extra):
    """A private Xvfb; returns (process, display name)."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x%d" % depth,
         "-nolisten", "tcp", *extra],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        pytest.skip("Xvfb did not start")
    return proc, ":" + number


@pytest.fixture(scope="session")
def xconn():
    """A python-xlib connection to the display the blitter draws on."""
    proc = None
    if not os.environ.get("DISPLAY"):
        if subprocess.run(["which", "Xvfb"], capture_output=True).returncode != 0:
            pytest.skip("Xvfb not installed")
        proc, os.environ["DISPLAY"] = start_xvfb()
    conn = xdisplay.Display()
    yield conn
    conn.close()
    if proc is not None:
        proc.terminate()
        proc.wait()
        del os.environ["DISPLAY"]


class Pixmap:
    """An X pixmap filled with FILL, and its contents read back as RGB."""

    def __init__(self, conn, width, height):
        self.conn, self.width, self.height = conn, width, height
        root = conn.screen().root
        self.pixmap = root.create_pixmap(width, height, conn.screen().root_depth)
        self.gc = self.pixmap.create_gc(foreground=FILL[0] << 16 | FILL[1] << 8 | FILL[2])
        self.clear()
        self.hdc = pc.long2HDC(self.pixmap.id)

    def clear(self):
        self.pixmap.fill_rectangle(self.gc, 0, 0, self.width, self.height)
        self.conn.sync()

    def read(self):
        return read_drawable(self.pixmap, self.width, self.height)

    def free(self):
        self.pixmap.free()
        self.conn.sync()


def read_drawable(drawable, width, height):
    raw = drawable.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
    return np.frombuffer(raw, np.uint8).reshape(height, width, 4)[..., 2::-1].astype(int)


@pytest.fixture
def pixmap(xconn):
    pm = Pixmap(xconn, 96, 64)
    yield pm
    pm.free()


@pytest.fixture
def blitter():
    b = pc.new_CVelImageBlitter()
    yield b
    pc.delete_CVelImageBlitter(b)


FORMATS = {1: pc.VELIMAGE_GRAY8, 3: pc.VELIMAGE_BGR24, 4: pc.VELIMAGE_BGRA32}


def picture(width, height, channels, seed=1):
    """Random pixels, no symmetry: rows top first, channels in memory order."""
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), np.uint8)


def make_image(pic, origin=pc.VELIMAGE_ORIGIN_TL, depth=8):
    """A VelImage holding the picture, rows stored as origin says."""
    height, width, channels = pic.shape
    fmt = FORMATS[channels] if depth == 8 else channels
    image = pc.CreateVelImage(width, height, fmt, depth, origin, 4)
    step = pc.VelImage_widthStep_get(image)
    rows = pic if origin == pc.VELIMAGE_ORIGIN_TL else pic[::-1]
    buf = np.zeros((height, step), np.uint8)
    buf[:, :width * channels] = rows.reshape(height, -1)
    pc.pystring2VelImage(image, buf.tobytes())
    return image


def shown(pic):
    """The RGB colours a picture shows: grey through the ramp, B G R (A) reversed."""
    if pic.shape[2] == 1:
        return np.repeat(pic, 3, axis=2).astype(int)
    return pic[..., 2::-1].astype(int)


def untouched(region):
    return bool((region == FILL).all())


def draw(blitter, hdc, image, *args):
    pc.CVelImageBlitter_SetImage(blitter, image)
    return pc.CVelImageBlitter_Blit(blitter, hdc, image, *args)


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("origin", [pc.VELIMAGE_ORIGIN_TL, pc.VELIMAGE_ORIGIN_BL])
def test_copy_draws_the_picture_upright_at_the_offset(pixmap, blitter, channels, origin):
    pic = picture(13, 9, channels)
    image = make_image(pic, origin)
    assert draw(blitter, pixmap.hdc, image, 5, 3) is None
    got = pixmap.read()
    assert (got[3:12, 5:18] == shown(pic)).all()
    got[3:12, 5:18] = FILL
    assert untouched(got)
    pc.DisposeVelImage(image)


def test_copy_into_a_tk_window(xconn, blitter):
    tk = pytest.importorskip("tkinter")
    root = tk.Tk()
    try:
        root.geometry("120x90+0+0")
        frame = tk.Frame(root, width=120, height=90, bg="#203040")
        frame.pack()
        root.update()
        pic = picture(40, 30, 3, seed=4)
        image = make_image(pic, pc.VELIMAGE_ORIGIN_BL)
        window = xconn.create_resource_object("window", frame.winfo_id())
        draw(blitter, pc.long2HDC(frame.winfo_id()), image, 7, 11)
        got = read_drawable(window, 120, 90)
        assert (got[11:41, 7:47] == shown(pic)).all()
        assert untouched(got[45:, :]) and untouched(got[:, 50:])
        pc.DisposeVelImage(image)
    finally:
        root.destroy()


def test_source_rectangle_rules(xconn, blitter):
    """Source x at or left of 0 starts at column 0; widths are cut to what the
    image has; zero or negative widths other than -1 draw nothing."""
    pm = Pixmap(xconn, 700, 6)
    pic = picture(640, 4, 3, seed=2)
    image = make_image(pic)
    pc.CVelImageBlitter_SetImage(blitter, image)
    want = shown(pic)
    # (xs, w): the source columns that land at x 0, or None for nothing drawn
    cases = [((-5, -1), (0, 640)), ((100, 1000), (100, 640)), ((100, -1), (100, 640)),
             ((0, 0), None), ((0, -2), None), ((700, 50), None), ((-5, 10), (0, 10))]
    for (xs, w), cols in cases:
        pm.clear()
        pc.CVelImageBlitter_Blit(blitter, pm.hdc, image, 0, 0, w, -1, xs, 0)
        got = pm.read()
        if cols is None:
            assert untouched(got), (xs, w)
            continue
        n = cols[1] - cols[0]
        assert (got[:4, :n] == want[:, cols[0]:cols[1]]).all(), (xs, w)
        assert untouched(got[:, n:]) and untouched(got[4:]), (xs, w)
    pc.DisposeVelImage(image)
    pm.free()


def test_source_rows_count_in_the_image_order(pixmap, blitter):
    """A top-down image's source y counts from the top, a bottom-up one's from the bottom."""
    pic = picture(10, 8, 3, seed=3)
    for origin, rows in [(pc.VELIMAGE_ORIGIN_TL, slice(2, 5)), (pc.VELIMAGE_ORIGIN_BL, slice(3, 6))]:
        pixmap.clear()
        image = make_image(pic, origin)
        draw(blitter, pixmap.hdc, image, 0, 0, -1, 3, 0, 2)
        got = pixmap.read()
        assert (got[:3, :10] == shown(pic)[rows]).all(), origin
        assert untouched(got[3:]) and untouched(got[:, 10:])
        pc.DisposeVelImage(image)


def stripes(width, height, axis):
    """Black and white stripes one pixel wide, across columns (axis 1) or rows (axis 0)."""
    idx = np.indices((height, width))[axis]
    return np.repeat(((idx % 2) * 255).astype(np.uint8)[..., None], 3, axis=2)


def stretch(blitter, pm, image, left, top, right, bottom):
    pm.clear()
    rect = pc.new_RECT(left, top, right, bottom)
    assert pc.CVelImageBlitter_Blit(blitter, pm.hdc, image, rect) is None
    pc.delete_RECT(rect)
    return pm.read()


def test_stretch_equal_size_is_a_copy_and_corners_may_be_exchanged(pixmap, blitter):
    pic = picture(20, 10, 3, seed=5)
    image = make_image(pic, pc.VELIMAGE_ORIGIN_BL)
    pc.CVelImageBlitter_SetImage(blitter, image)
    got = stretch(blitter, pixmap, image, 4, 6, 24, 16)
    assert (got[6:16, 4:24] == shown(pic)).all()
    got[6:16, 4:24] = FILL
    assert untouched(got)
    for corners in [(24, 16, 4, 6), (24, 6, 4, 16)]:
        again = stretch(blitter, pixmap, image, *corners)
        assert (again[6:16, 4:24] == shown(pic)).all(), corners
    # enlarged, corners exchanged: the same picture, not mirrored
    big = stretch(blitter, pixmap, image, 0, 0, 40, 30)
    assert (stretch(blitter, pixmap, image, 40, 30, 0, 0) == big).all()
    pc.DisposeVelImage(image)


def test_stretch_mode_follows_the_width(pixmap, blitter):
    # Half the width: averaged, so black and white columns become grey.
    cols = make_image(stripes(40, 8, axis=1))
    pc.CVelImageBlitter_SetImage(blitter, cols)
    got = stretch(blitter, pixmap, cols, 0, 0, 20, 8)
    assert (abs(got[:8, :20] - 128) <= 2).all()

    # Twice the width: nearest pixel, every column doubled exactly.
    pic = picture(12, 6, 3, seed=6)
    image = make_image(pic)
    pc.CVelImageBlitter_SetImage(blitter, image)
    got = stretch(blitter, pixmap, image, 0, 0, 24, 6)
    assert (got[:6, :24] == np.repeat(shown(pic), 2, axis=1)).all()
    # Same width, twice the height: rows doubled exactly.
    got = stretch(blitter, pixmap, image, 0, 0, 12, 12)
    assert (got[:12, :12] == np.repeat(shown(pic), 2, axis=0)).all()

    # Same width, half the height: rows dropped, not averaged.
    rows = make_image(stripes(10, 16, axis=0))
    pc.CVelImageBlitter_SetImage(blitter, rows)
    got = stretch(blitter, pixmap, rows, 0, 0, 10, 8)[:8, :10]
    assert ((got == 0) | (got == 255)).all()
    for img in (cols, image, rows):
        pc.DisposeVelImage(img)


def test_dispatcher_choices(pixmap, blitter):
    pic = picture(6, 4, 3, seed=7)
    image = make_image(pic)
    pc.CVelImageBlitter_SetImage(blitter, image)
    hdc = pixmap.hdc

    pc.CVelImageBlitter_Blit(blitter, hdc, image, 10)  # a number fourth: destination x
    assert (pixmap.read()[:4, 10:16] == shown(pic)).all()
    pixmap.clear()
    pc.CVelImageBlitter_Blit(blitter, hdc, pc.VelImage2IplImage(image))  # an IplImage handle
    assert (pixmap.read()[:4, :6] == shown(pic)).all()
    pixmap.clear()
    pc.CVelImageBlitter_Blit(blitter, hdc, image, True, 2)  # bools are ints
    assert (pixmap.read()[2:6, 1:7] == shown(pic)).all()
    for fourth in (None, "NULL"):  # the stretch form with a null rectangle
        pixmap.clear()
        assert pc.CVelImageBlitter_Blit(blitter, hdc, image, fourth) is None
        assert untouched(pixmap.read())

    for args in [(blitter, hdc), (blitter, hdc, image) + (0,) * 7, (blitter, hdc, image, 1.0),
                 (blitter, hdc, image, 0, 0.5), (image, hdc, image), (blitter, hdc, image, hdc),
                 (blitter, hdc, image, "x")]:
        with pytest.raises(TypeError) as err:
            pc.CVelImageBlitter_Blit(*args)
        assert str(err.value) == DISPATCH_ERROR, args
    # The chosen form raises the parser's own error for an int out of range.
    with pytest.raises(OverflowError):
        pc.CVelImageBlitter_Blit(blitter, hdc, image, 2 ** 40)
    with pytest.raises(TypeError, match="Expected _p_VelImage"):
        pc.CVelImageBlitter_SetImage(blitter, hdc)
    with pytest.raises(TypeError, match="Expected _p_CVelImageBlitter"):
        pc.delete_CVelImageBlitter(image)
    pc.DisposeVelImage(image)


def test_what_is_never_drawn(pixmap, blitter):
    pic = picture(8, 6, 3, seed=8)
    image = make_image(pic)
    rect = pc.new_RECT(0, 0, 16, 12)
    hdc = pixmap.hdc
    # before the first SetImage
    assert pc.CVelImageBlitter_Blit(blitter, hdc, image) is None
    assert pc.CVelImageBlitter_Blit(blitter, hdc, image, rect) is None
    # null blitter, device context or image
    pc.CVelImageBlitter_SetImage(blitter, image)
    for args in [(None, hdc, image), ("NULL", hdc, image, rect), (blitter, None, image),
                 (blitter, "NULL", image, rect), (blitter, hdc, None), (blitter, hdc, None, rect)]:
        assert pc.CVelImageBlitter_Blit(*args) is None
    assert pc.CVelImageBlitter_SetImage(None, image) is None
    assert pc.CVelImageBlitter_SetImage(blitter, None) is None
    assert untouched(pixmap.read())

    # signed 8-bit pixels, and an image without pixels
    signed = make_image(pic, depth=pc.VELIMAGE_DEPTH_8S)
    bare = pc.CreateVelImage(8, 6, pc.VELIMAGE_BGR24, 8, 0, 4, 0)
    for img in (signed, bare):
        pc.CVelImageBlitter_SetImage(blitter, img)
        pc.CVelImageBlitter_Blit(blitter, hdc, img)
        pc.CVelImageBlitter_Blit(blitter, hdc, img, rect)
    # an image smaller than the one SetImage saw, or with rows narrower than
    # the bitmap's: its pixels would be read past their end
    large = make_image(picture(64, 48, 3))
    pc.CVelImageBlitter_SetImage(blitter, large)
    pc.CVelImageBlitter_Blit(blitter, hdc, image)
    pc.CVelImageBlitter_Blit(blitter, hdc, image, rect)
    tight = pc.CreateVelImage(5, 3, pc.VELIMAGE_BGR24, 8, 0, 1)  # 15-byte rows, stride 16
    pc.CVelImageBlitter_SetImage(blitter, tight)
    pc.CVelImageBlitter_Blit(blitter, hdc, tight)
    assert untouched(pixmap.read())

    assert pc.delete_CVelImageBlitter(None) is None
    assert pc.delete_RECT(None) is None
    pc.delete_RECT(rect)
    for img in (image, signed, bare, large, tight):
        pc.DisposeVelImage(img)


def test_ids_that_name_no_drawable(xconn, blitter):
    image = make_image(picture(8, 6, 3))
    pc.CVelImageBlitter_SetImage(blitter, image)
    rect = pc.new_RECT(0, 0, 20, 20)
    pm = Pixmap(xconn, 8, 8)
    gone = pm.pixmap.id
    pm.free()
    for value in (0, 0x7FFFFFFF, -1, gone):
        hdc = pc.long2HDC(value)
        assert pc.CVelImageBlitter_Blit(blitter, hdc, image) is None
        assert pc.CVelImageBlitter_Blit(blitter, hdc, image, rect) is None
    # and drawing still works afterwards
    pm = Pixmap(xconn, 8, 8)
    pc.CVelImageBlitter_Blit(blitter, pm.hdc, image)
    assert not untouched(pm.read())
    pm.free()
    pc.delete_RECT(rect)
    pc.DisposeVelImage(image)


def test_new_rect_handles():
    rect = pc.new_RECT(1, 2, 3, 4)
    assert rect.endswith("_p_RECT") and len(rect) == 1 + 16 + len("_p_RECT")
    pc.delete_RECT(rect)
    with pytest.raises(TypeError):
        pc.new_RECT(1, 2, 3)
    with pytest.raises(TypeError, match="Expected _p_RECT"):
        pc.delete_RECT(pc.long2HDC(1))


SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {module_dir!r})
    import pixelcore as pc
    image = pc.CreateVelImage(16, 8)
    b = pc.new_CVelImageBlitter()
    pc.CVelImageBlitter_SetImage(b, image)
    rect = pc.new_RECT(0, 0, 32, 16)
    def blit(hdc):
        return (pc.CVelImageBlitter_Blit(b, hdc, image), pc.CVelImageBlitter_Blit(b, hdc, image, rect))
    {body}
    print("went on")
""")


def run_script(body, env):
    module_dir = os.path.dirname(pc.__file__)
    code = SCRIPT.format(module_dir=module_dir, body=textwrap.dedent(body))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("display", [None, ":4321"], ids=["unset", "no-server"])
def test_no_display_draws_nothing_and_goes_on(display):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    if display is not None:
        env["DISPLAY"] = display
    res = run_script("assert blit(pc.long2HDC(0x200001)) == (None, None)", env)
    assert res.returncode == 0, res.stderr
    assert "went on" in res.stdout


def test_server_gone_draws_nothing_and_goes_on(tmp_path):
    """The X server quits between two draws: the second draws nothing, the process lives."""
    proc, name = start_xvfb()
    env = dict(os.environ, DISPLAY=name)
    body = """
        from Xlib import display as xdisplay
        conn = xdisplay.Display()
        pm = conn.screen().root.create_pixmap(16, 8, conn.screen().root_depth)
        conn.sync()
        hdc = pc.long2HDC(pm.id)
        blit(hdc)
        print("drawn", flush=True)
        sys.stdin.readline()
        assert blit(hdc) == (None, None)
        assert blit(hdc) == (None, None)
    """
    code = SCRIPT.format(module_dir=os.path.dirname(pc.__file__), body=textwrap.dedent(body))
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "drawn"
        proc.kill()
        proc.wait()
        out, err = child.communicate("\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    assert "went on" in out


OTHER_SERVER = textwrap.dedent("""
    import sys
    sys.path[:0] = [{module_dir!r}, {tests_dir!r}]
    import numpy as np
    import pixelcore as pc
    from Xlib import X, display as xdisplay
    import test_blitter as t
    conn = xdisplay.Display()
    screen = conn.screen()
    assert screen.root_depth == {depth}
    pm = screen.root.create_pixmap(40, 30, screen.root_depth)
    conn.sync()
    b = pc.new_CVelImageBlitter()
    hdc = pc.long2HDC(pm.id)
    for channels in (1, 3):
        pic = t.picture(13, 9, channels, seed=channels)
        image = t.make_image(pic, pc.VELIMAGE_ORIGIN_BL)
        t.draw(b, hdc, image, 2, 3)
        raw = pm.get_image(0, 0, 40, 30, X.ZPixmap, 0xFFFFFFFF).data
        if {depth} == 16:
            v = np.frombuffer(raw, np.uint16).reshape(30, 40).astype(int)
            got = np.stack([(v >> 11) << 3, (v >> 5 & 63) << 2, (v & 31) << 3], axis=2)
            tolerance = 8
        else:
            got = np.frombuffer(raw, np.uint8).reshape(30, 40, 4)[..., 2::-1].astype(int)
            tolerance = 0
        assert (abs(got[3:12, 2:15] - t.shown(pic)) <= tolerance).all(), channels
        pc.DisposeVelImage(image)
    print("drawn")
""")


@pytest.mark.parametrize("depth,extra", [(16, ()), (24, ("-extension", "MIT-SHM"))],
                         ids=["565-visual", "no-shared-memory"])
def test_other_servers(depth, extra):
    """A 16-bit 5-6-5 screen, and a server without MIT-SHM (plain XPutImage)."""
    proc, name = start_xvfb(depth, *extra)
    try:
        code = OTHER_SERVER.format(module_dir=os.path.dirname(pc.__file__),
                                   tests_dir=os.path.dirname(os.path.abspath(__file__)), depth=depth)
        res = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, DISPLAY=name),
                             capture_output=True, text=True, timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert res.returncode == 0, res.stderr
    assert "drawn" in res.stdout
