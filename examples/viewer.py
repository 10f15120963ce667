#!/usr/bin/env python3
"""Plays a video file in a tkinter window through the image blitter.

AVI files are read with vidreel, other movies (.mov, .mp4, ...) with filmscan.
The frame is stretched to the window, also after the window is resized.

Keys: space plays or pauses, Right (or n) steps to the next frame, Left (or p)
to the previous one, Home to the first, q or Escape quits.

    PYTHONPATH=build/python python3 examples/viewer.py VIDEO [--frames N]

--frames N shows N frames as fast as they come and quits (for a quick check).
"""
import argparse
import os
import sys
import tkinter as tk
from typing import Callable, List, Optional, Tuple, Union

import pixelcore as pc


class AviSource:
    """Frames of an AVI file by number, through vidreel."""

    reader: Optional[str]
    image: Optional[str]

    def __init__(self, path: str) -> None:
        import vidreel
        self.v = vidreel
        vidreel.AVIFileInit()
        self.reader = vidreel.new_CAVIFileReader(path)
        if not vidreel.CAVIFileReader_IsOpen(self.reader):
            self.close()
            raise OSError("vidreel cannot open %s" % path)
        self.count = vidreel.CAVIFileReader_Frames(self.reader)
        self.fps = vidreel.CAVIFileReader_FPS(self.reader) or 25.0
        self.index = 0
        self.image = vidreel.CAVIFileReader_GetFrameN(self.reader, 0)

    def step(self, delta: int) -> bool:
        """Moves by delta frames; False at either end."""
        target = self.index + delta
        if not 0 <= target < self.count:
            return False
        image = self.v.CAVIFileReader_GetFrameN(self.reader, target)
        if image is None:
            return False
        self.index, self.image = target, image
        return True

    def rewind(self) -> None:
        self.index = 0
        self.image = self.v.CAVIFileReader_GetFrameN(self.reader, 0)

    def close(self) -> None:
        if self.reader is not None:
            self.v.delete_CAVIFileReader(self.reader)
            self.reader = None
            self.v.AVIFileExit()


class MovieSource:
    """Frames of a movie stepped forward and backward, through filmscan."""

    reader: Optional[str]
    image: Optional[str]

    def __init__(self, path: str) -> None:
        import filmscan
        self.f = filmscan
        if not filmscan.DoQTInit():
            raise OSError("filmscan cannot start")
        self.reader = filmscan.new_QTMovieReader()
        if not filmscan.SetupQTMovieReader(self.reader, path, pc.VELIMAGE_BGR24):
            self.reader = None  # a failed setup has released the record
            filmscan.QTCleanUp()
            raise OSError("filmscan cannot open %s" % path)
        self.count = filmscan.QTMovieReader_frames_get(self.reader)
        duration = filmscan.QTMovieReader_duration_get(self.reader)
        self.fps = self.count * 1000.0 / duration if self.count > 0 and duration > 0 else 25.0
        self.index = 0
        self.image = filmscan.QTMovieReader_vimg_get(self.reader)

    def step(self, delta: int) -> bool:
        move = self.f.QTMR_next if delta > 0 else self.f.QTMR_prev
        if not move(self.reader):
            return False
        self.index += 1 if delta > 0 else -1
        return True

    def rewind(self) -> None:
        self.f.QTMR_goto(self.reader, 0)
        self.index = 0

    def close(self) -> None:
        if self.reader is not None:
            self.f.DisposeQTMovieReader(self.reader)
            self.reader = None
            self.f.QTCleanUp()


def open_source(path: str) -> Union[AviSource, MovieSource]:
    if os.path.splitext(path)[1].lower() == ".avi":
        return AviSource(path)
    return MovieSource(path)


class Viewer:
    blitter: Optional[str]
    hdc: Optional[str]
    rect: Optional[str]
    pending: Optional[str]

    def __init__(self, root: tk.Tk, source: Union[AviSource, MovieSource], name: str,
                 frames: Optional[int] = None) -> None:
        self.root, self.source, self.name = root, source, name
        self.frames_left = frames
        self.playing = True
        self.pending = None  # the scheduled next tick
        width = pc.VelImage_width_get(source.image)
        height = pc.VelImage_height_get(source.image)
        # An empty background: Tk paints nothing over the frames.
        self.area = tk.Frame(root, width=width, height=height, background="")
        self.area.pack(fill=tk.BOTH, expand=True)
        self.blitter = pc.new_CVelImageBlitter()
        pc.CVelImageBlitter_SetImage(self.blitter, source.image)  # every frame has this geometry
        self.hdc = None
        self.rect = None
        self.area.bind("<Configure>", self.resized)
        self.area.bind("<Expose>", lambda e: self.draw())
        bindings: List[Tuple[Tuple[str, ...], Callable[[], None]]] = [(("<space>",), self.toggle),
                             (("<Right>", "n"), lambda: self.manual(+1)),
                             (("<Left>", "p"), lambda: self.manual(-1)),
                             (("<Home>",), self.first),
                             (("q", "<Escape>"), self.quit)]
        for keys, action in bindings:
            for key in keys:
                root.bind(key, lambda e, a=action: a())  # type: ignore[misc]
        root.protocol("WM_DELETE_WINDOW", self.quit)
        root.update_idletasks()
        self.hdc = pc.long2HDC(self.area.winfo_id())
        self.tick()

    def resized(self, event: "tk.Event[tk.Frame]") -> None:
        if self.rect is not None:
            pc.delete_RECT(self.rect)
        self.rect = pc.new_RECT(0, 0, event.width, event.height)
        self.draw()

    def draw(self) -> None:
        if self.hdc is None or self.rect is None:
            return
        pc.CVelImageBlitter_Blit(self.blitter, self.hdc, self.source.image, self.rect)
        total = "/%d" % self.source.count if self.source.count > 0 else ""
        self.root.title("%s  %d%s%s" % (self.name, self.source.index, total,
                                        "" if self.playing else "  (paused)"))

    def shown(self) -> bool:
        """Counts a shown frame for --frames; True when it is time to quit."""
        print("frame %d" % self.source.index, flush=True)
        if self.frames_left is None:
            return False
        self.frames_left -= 1
        return self.frames_left <= 0

    def tick(self) -> None:
        self.pending = None
        self.draw()
        if self.shown():
            self.quit()
            return
        if self.playing:
            if not self.source.step(+1):
                if self.frames_left is None:
                    self.playing = False  # stays on the last frame
                    self.draw()
                    return
                self.source.rewind()
            delay = 1 if self.frames_left is not None else max(1, int(1000 / self.source.fps))
            self.pending = self.root.after(delay, self.tick)

    def pause(self) -> None:
        self.playing = False
        if self.pending is not None:
            self.root.after_cancel(self.pending)
            self.pending = None

    def toggle(self) -> None:
        if self.playing:
            self.pause()
            self.draw()
        else:
            self.playing = True
            self.tick()

    def manual(self, delta: int) -> None:
        self.pause()
        if self.source.step(delta):
            self.draw()

    def first(self) -> None:
        self.source.rewind()
        self.draw()

    def quit(self) -> None:
        self.pause()
        if self.blitter is not None:
            pc.delete_CVelImageBlitter(self.blitter)
            self.blitter = None
            if self.rect is not None:
                pc.delete_RECT(self.rect)
            self.root.quit()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("video")
    parser.add_argument("--frames", type=int, help="show this many frames, then quit")
    args = parser.parse_args(argv)
    try:
        source = open_source(args.video)
    except OSError as e:
        print(e, file=sys.stderr)
        return 1
    root = tk.Tk()
    try:
        Viewer(root, source, os.path.basename(args.video), args.frames)
        root.mainloop()
    finally:
        root.destroy()
        source.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
