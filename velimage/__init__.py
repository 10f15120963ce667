"""velimage: video frames, images and image files as numpy arrays.

    import velimage
    with velimage.open_video("clip.avi") as video:       # AVI, MOV, MP4 ...
        frame = video[10]                                # (h, w, 3) uint8, RGB
        shown = video.at(2.5)                            # by each frame's own time
        batch = video.get_frames([3, 300, 30])           # (3, h, w, 3) in one call
    velimage.write_image("frame.png", frame)
    picture = velimage.read_image("frame.png")

The four native modules (pixelcore, vidreel, filmscan, pixelfile) keep their
own names and functions; this package is the Pythonic layer over them.
"""
from ._errors import VideoWarning
from ._version import __version__
from .images import read_image, write_image
from .video import Video, open_video
from .writer import VideoWriter

__all__ = ["__version__", "open_video", "Video", "read_image", "write_image", "VideoWriter",
           "VideoWarning"]
