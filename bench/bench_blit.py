"""Drawing a 1920 x 1080 24-bit frame into a window: the blitter against
PIL.ImageTk.PhotoImage on a tkinter canvas, the usual way in Python.

Run: ./bench/run.sh blit   (builds first; starts its own Xvfb when DISPLAY is
not set). Prints one table; the ratio is blitter frames per second over
PhotoImage frames per second, so above 1 means the blitter is faster.

Both roads start from the same VelImage. The PhotoImage road takes its bytes
(VelImage2pystring), makes a PIL image of them (resized for the stretched
case), a PhotoImage, and lets Tk redraw the canvas; the blitter draws the
image's rows where they lie and waits for the server to finish.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

W, H = 1920, 1080
SMALL = (1280, 720)


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2048x1280x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    return proc


def fps(fn, seconds=1.5, least=5):
    """Frames per second from the median time of repeated calls."""
    fn()  # warm up: contexts, shared memory, caches
    times = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end or len(times) < least:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1.0 / statistics.median(times)


def main():
    if len(sys.argv) > 1:
        sys.path.insert(0, os.path.join(sys.argv[1], "python"))
    import tkinter as tk
    from PIL import Image, ImageTk
    import pixelcore as pc

    xvfb = start_xvfb() if not os.environ.get("DISPLAY") else None
    try:
        root = tk.Tk()
        root.geometry("%dx%d+0+0" % (W, H))
        area = tk.Frame(root, width=W, height=H, background="")
        area.place(x=0, y=0)
        canvas = tk.Canvas(root, width=W, height=H, highlightthickness=0)
        root.update()

        image = pc.CreateVelImage(W, H)
        pixels = np.random.default_rng(1).integers(0, 256, (H, W, 3), np.uint8)
        pc.pystring2VelImage(image, pixels.tobytes())
        blitter = pc.new_CVelImageBlitter()
        pc.CVelImageBlitter_SetImage(blitter, image)
        hdc = pc.long2HDC(area.winfo_id())
        rect = pc.new_RECT(0, 0, *SMALL)

        rows = []
        ours_one = fps(lambda: pc.CVelImageBlitter_Blit(blitter, hdc, image))
        ours_small = fps(lambda: pc.CVelImageBlitter_Blit(blitter, hdc, image, rect))

        area.place_forget()
        canvas.place(x=0, y=0)
        item = canvas.create_image(0, 0, anchor="nw")
        keep = []

        def photo(size=None):
            frame = Image.frombuffer("RGB", (W, H), pc.VelImage2pystring(image), "raw", "BGR", 0, 1)
            if size is not None:
                frame = frame.resize(size, Image.BILINEAR)
            keep[:] = [ImageTk.PhotoImage(frame)]
            canvas.itemconfigure(item, image=keep[0])
            root.update_idletasks()

        tk_one = fps(photo)
        tk_small = fps(lambda: photo(SMALL))
        rows.append(("1920x1080 one to one", ours_one, tk_one, 5.0))
        rows.append(("1920x1080 stretched to 1280x720", ours_small, tk_small, None))

        print("%-34s %12s %14s %8s %6s" % ("case", "blitter fps", "PhotoImage fps", "ratio", "goal"))
        for name, ours, theirs, goal in rows:
            ratio = ours / theirs
            verdict = "" if goal is None else (">=%g %s" % (goal, "met" if ratio >= goal else "MISSED"))
            print("%-34s %12.1f %14.1f %8.1f %s" % (name, ours, theirs, ratio, verdict))

        pc.delete_RECT(rect)
        pc.delete_CVelImageBlitter(blitter)
        pc.DisposeVelImage(image)
        root.destroy()
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    main()
