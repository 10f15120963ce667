"""The main job: one video taken end to end through the four modules.

    python3 examples/demo.py [VIDEO] [--out DIR] [--view | --no-view]

Without VIDEO the demo first writes a short clip of its own (moving shapes and a
frame counter) with vidreel's writer. It then
  1. opens the video with vidreel and with filmscan and prints what they see,
  2. reads evenly spaced frames by number and by time and saves a contact sheet
     (thumbnails with their frame numbers) as one PNG through pixelfile,
  3. steps the movie forward and back and checks it returns to the same frames,
  4. re-encodes the video into a new AVI and reads it back,
  5. prints where its files are and how long each step took,
  6. opens the viewer when a display is present (or with --view).
Everything it writes goes into the output folder (default ./demo-output).
"""
import argparse
import os
import sys
import time

import filmscan
import pixelcore as pc
import pixelfile
import vidreel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velimage.fourcc import video_fourcc  # noqa: E402
from velimage._sevenseg import digit_width, draw_number, fill_rect  # noqa: E402
from velimage._sheet import (LABEL_HEIGHT, LABEL_SCALE, SHEET_COLUMNS,  # noqa: E402,F401
                            SHEET_ROWS, contact_sheet as save_contact_sheet)

CLIP_SIZE = (320, 240)
CLIP_FRAMES = 75
CLIP_FPS = 25.0
COUNTER_AT, COUNTER_SCALE = (8, 8), 4      # where the clip's frame counter lies


class DemoError(Exception):
    """A problem the user can act on; printed as one line."""


def fourcc(code):
    """A four-character code as the int the writer takes: first character in the low byte."""
    return int.from_bytes(code.encode("ascii"), "little")


class Steps:
    """Numbers the steps, times them, and shows progress on slow ones."""

    def __init__(self):
        self.number = 0
        self.timings = []

    def start(self, title):
        self.number += 1
        self.title = "%d. %s" % (self.number, title)
        self.t0 = self.last = time.perf_counter()
        print("\n" + self.title)

    def progress(self, done, total):
        now = time.perf_counter()
        if now - self.t0 > 0.5 and (now - self.last > 0.2 or done == total):
            self.last = now
            end = "\n" if done == total else ""
            print("\r   ... %d of %d (%d%%)" % (done, total, 100 * done // total), end=end,
                  flush=True)

    def finish(self):
        seconds = time.perf_counter() - self.t0
        self.timings.append((self.title, seconds))
        print("   done in %.2f s" % seconds)


# --- a clip of our own ---------------------------------------------------------------

def draw_frame(rows, stride, width, height, i):
    """Background, two moving squares and the frame counter, blue-green-red pixels."""
    t = i / CLIP_FRAMES
    fill_rect(rows, stride, int((width - 60) * t), height // 2 - 30, 60, 60, (40, 40, 230))
    fill_rect(rows, stride, width - 50 - int((width - 50) * t), int((height - 50) * t), 50, 50,
              (60, 200, 60))
    x, y = COUNTER_AT
    fill_rect(rows, stride, x - 4, y - 4, 4 * digit_width(COUNTER_SCALE) + 4,
              7 * COUNTER_SCALE + 8, (0, 0, 0))
    draw_number(rows, stride, x, y, i, COUNTER_SCALE, (255, 255, 255))


def make_clip(path, steps):
    width, height = CLIP_SIZE
    writer = vidreel.new_CAVIFileWriter(path, width, height, CLIP_FPS, fourcc("MJPG"))
    image = pc.CreateVelImage(width, height)  # BGR, top row first
    try:
        stride = pc.VelImage_widthStep_get(image)
        background = bytearray(pc.VelImage_imageSize_get(image))
        for y in range(height):  # a vertical gradient from dark blue to teal
            fill_rect(background, stride, 0, y, width, 1, (120, 40 + y // 3, 20))
        for i in range(CLIP_FRAMES):
            rows = bytearray(background)
            draw_frame(rows, stride, width, height, i)
            pc.pystring2VelImage(image, rows)
            if vidreel.CAVIFileWriter_AppendFrame(writer, image) != 1:
                raise DemoError("could not write frame %d of %s" % (i, path))
            steps.progress(i + 1, CLIP_FRAMES)
    finally:
        pc.DisposeVelImage(image)
        vidreel.delete_CAVIFileWriter(writer)  # finishes the file
    print("   wrote %d frames of %d x %d at %g fps with MJPG to %s"
          % (CLIP_FRAMES, width, height, CLIP_FPS, path))


# --- 1. what the modules see --------------------------------------------------------

def codec_of(path):
    """The video stream's four-character code, "uncompressed" for DIB frames,
    "unknown" where the file names none."""
    code = video_fourcc(path)
    return {None: "unknown", "DIB ": "uncompressed"}.get(code, code)


def open_readers(path):
    reader = vidreel.new_CAVIFileReader(path, pc.VELIMAGE_BGR24, pc.VELIMAGE_ORIGIN_TL)
    movie = filmscan.new_QTMovieReader()
    movie_ok = filmscan.SetupQTMovieReader(movie, path, pc.VELIMAGE_BGR24, 1)
    if not movie_ok:
        movie = None  # a failed setup releases the record itself
    if not vidreel.CAVIFileReader_IsOpen(reader):
        vidreel.delete_CAVIFileReader(reader)
        if movie:
            filmscan.DisposeQTMovieReader(movie)
        raise DemoError("cannot read %s: not a video file that FFmpeg can open" % path)
    return reader, movie


def print_table(path, reader, movie):
    rows = [
        ("size", "%d x %d" % (vidreel.CAVIFileReader_Width(reader),
                              vidreel.CAVIFileReader_Height(reader)),
         "%d x %d" % (filmscan.QTMovieReader_width_get(movie),
                      filmscan.QTMovieReader_height_get(movie)) if movie else "-"),
        ("frames", str(vidreel.CAVIFileReader_Frames(reader)),
         "%d steps after the first" % filmscan.QTMovieReader_frames_get(movie) if movie else "-"),
        ("frames per second", "%.5g" % vidreel.CAVIFileReader_FPS(reader), ""),
        ("duration", "%d ms" % vidreel.CAVIFileReader_Duration(reader),
         "%d ms" % filmscan.QTMovieReader_duration_get(movie) if movie else "-"),
        ("codec", codec_of(path), ""),
    ]
    print("   %s" % path)
    print("   %-18s %-20s %s" % ("", "vidreel", "filmscan"))
    for name, a, b in rows:
        print("   %-18s %-20s %s" % (name, a, b))


# --- 2. contact sheet ---------------------------------------------------------------

def contact_sheet(reader, out_dir, steps):
    path = os.path.join(out_dir, "contact_sheet.png")
    try:
        cells = save_contact_sheet(reader, path, progress=steps.progress)
    except OSError as e:
        raise DemoError(str(e))
    by_number = [n for n, by_time in cells if not by_time]
    by_time = [n for n, by_time in cells if by_time]
    print("   frames by number %s, by time %s" % (by_number, by_time))
    print("   saved %d thumbnails to %s" % (len(cells), path))
    return path, [n for n, _ in cells]


# --- 3. stepping --------------------------------------------------------------------

def step_both_ways(movie, count=5):
    """Steps forward from the middle of the movie and back again: the pictures
    must come back in reverse order, and so must the frame times the steps
    reached. (The time QTMR_goto set lies anywhere inside its frame, where no
    step lands, so it is not compared.)"""
    image = filmscan.QTMovieReader_vimg_get(movie)
    filmscan.QTMR_goto(movie, filmscan.QTMovieReader_duration_get(movie) // 2)
    start = filmscan.QTMR_GetTime(movie)
    pictures, times = [pc.VelImage2pystring(image)], []
    for _ in range(count):
        if not filmscan.QTMR_next(movie):
            break
        pictures.append(pc.VelImage2pystring(image))
        times.append(filmscan.QTMR_GetTime(movie))
    back_pictures, back_times = [pictures[-1]], []
    for _ in range(len(pictures) - 1):
        if not filmscan.QTMR_prev(movie):
            break
        back_pictures.append(pc.VelImage2pystring(image))
        back_times.append(filmscan.QTMR_GetTime(movie))
    same = (back_pictures == pictures[::-1] and back_times[:-1] == times[-2::-1]
            and all(t <= start for t in back_times[-1:]))
    print("   from %d ms forward through %s ms" % (start, times))
    print("   back through %s ms" % back_times)
    print("   QTMR_prev returned to exactly the frames QTMR_next passed: %s"
          % ("yes" if same else "NO"))
    return same


# --- 4. re-encoding -----------------------------------------------------------------

def reencode(reader, out_dir, steps, codec="FFV1"):
    """Every frame into a new AVI through a lossless compressor; then read it back."""
    width, height = vidreel.CAVIFileReader_Width(reader), vidreel.CAVIFileReader_Height(reader)
    frames, fps = vidreel.CAVIFileReader_Frames(reader), vidreel.CAVIFileReader_FPS(reader)
    path = os.path.join(out_dir, "reencoded.avi")
    writer = vidreel.new_CAVIFileWriter(path, width, height, fps, fourcc(codec))
    written = 0
    try:
        for n in range(frames):
            written += vidreel.CAVIFileWriter_AppendFrame(
                writer, vidreel.CAVIFileReader_GetFrameN(reader, n))
            steps.progress(n + 1, 2 * frames)
    finally:
        vidreel.delete_CAVIFileWriter(writer)
    check = vidreel.new_CAVIFileReader(path, pc.VELIMAGE_BGR24, pc.VELIMAGE_ORIGIN_TL)
    try:
        same = vidreel.CAVIFileReader_Frames(check) == frames
        for n in range(frames):
            a = pc.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(reader, n))
            b = pc.VelImage2pystring(vidreel.CAVIFileReader_GetFrameN(check, n))
            same = same and a == b
            steps.progress(frames + n + 1, 2 * frames)
        print("   wrote %d of %d frames with %s to %s" % (written, frames, codec, path))
        print("   read back %d frames, identical to the source: %s"
              % (vidreel.CAVIFileReader_Frames(check), "yes" if same else "NO"))
    finally:
        vidreel.delete_CAVIFileReader(check)
    return same and written == frames


# --- 6. viewer ----------------------------------------------------------------------

def view(path):
    import viewer  # tkinter is only needed here
    viewer.main([path])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("video", nargs="?", help="an AVI, MOV or MP4 file (default: make one)")
    parser.add_argument("--out", default="demo-output", help="output folder (default %(default)s)")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--view", action="store_true", help="open the viewer at the end")
    shown.add_argument("--no-view", action="store_true", help="never open the viewer")
    args = parser.parse_args(argv)

    steps = Steps()
    out_dir = os.path.abspath(args.out)
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise DemoError("cannot make the output folder %s: %s" % (out_dir, e.strerror))
    vidreel.AVIFileInit()
    filmscan.DoQTInit()
    try:
        path = args.video
        if path is None:
            steps.start("Writing a clip of our own")
            path = os.path.join(out_dir, "clip.avi")
            make_clip(path, steps)
            steps.finish()
        elif not os.path.isfile(path):
            raise DemoError("cannot read %s: no such file" % path)

        steps.start("Opening the video with vidreel and filmscan")
        reader, movie = open_readers(path)
        print_table(path, reader, movie)
        steps.finish()
        ok = True
        try:
            steps.start("Contact sheet of evenly spaced frames")
            contact_sheet(reader, out_dir, steps)
            steps.finish()

            if movie:
                steps.start("Stepping the movie forward and back")
                ok = step_both_ways(movie) and ok
                steps.finish()

            steps.start("Re-encoding into a new AVI")
            ok = reencode(reader, out_dir, steps) and ok
            steps.finish()
        finally:
            vidreel.delete_CAVIFileReader(reader)
            if movie:
                filmscan.DisposeQTMovieReader(movie)
    finally:
        filmscan.QTCleanUp()
        vidreel.AVIFileExit()

    print("\n%d. Files and timings" % (steps.number + 1))
    print("   output folder: %s" % out_dir)
    for name in sorted(os.listdir(out_dir)):
        print("     %-20s %8d bytes" % (name, os.path.getsize(os.path.join(out_dir, name))))
    for title, seconds in steps.timings:
        print("   %-50s %6.2f s" % (title, seconds))

    if args.view or (os.environ.get("DISPLAY") and not args.no_view):
        print("\n%d. Opening the viewer (keys: Right next, Left previous, q quit)"
              % (steps.number + 2))
        view(path)
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DemoError as e:
        print("demo: %s" % e, file=sys.stderr)
        sys.exit(2)
