"""Real video and movie files that Debian packages ship as sample or test data,
each with the package it comes from (scripts/test.sh installs them).

Every entry: (id, path, package, what it is). A file whose package is not
installed is skipped by the tests that use it.
"""
import os

MIMETYPE = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata"
OPENCV = "/usr/share/doc/opencv-doc/examples/data"
IMAGEIO = "/usr/lib/python3/dist-packages/imageio/resources/images"
WX = "/usr/share/doc/wx3.2-examples/examples/samples/splash"

# The test data of a file-type detection library: one short clip per container.
GO_MIMETYPE = "golang-github-gabriel-vasile-mimetype-dev"

REAL_FILES = [
    ("mov", MIMETYPE + "/mov.mov", GO_MIMETYPE, "QuickTime, H.264 with AAC, 560 x 320"),
    ("mp4", MIMETYPE + "/mp4.mp4", GO_MIMETYPE, "MP4, H.264 tagged BT.709, with AAC"),
    ("3gp", MIMETYPE + "/3gp.3gp", GO_MIMETYPE, "3GPP phone clip, H.263 with AMR"),
    ("mkv", MIMETYPE + "/mkv.mkv", GO_MIMETYPE,
     "Matroska, MPEG-4 Part 2 1280 x 720, AAC; cut after its only keyframe, the 57 "
     "pictures before the cut stored at negative times"),
    ("webm", MIMETYPE + "/webm.webm", GO_MIMETYPE, "WebM, VP8 with Vorbis"),
    ("ogv", MIMETYPE + "/ogg.ogv", GO_MIMETYPE, "Ogg, Theora with Vorbis and a skeleton stream"),
    ("flv", MIMETYPE + "/flv.flv", GO_MIMETYPE, "Flash video, Sorenson H.263; the sound stream first"),
    ("asf", MIMETYPE + "/asf.asf", GO_MIMETYPE, "ASF, Windows Media Video 8 with WMA"),
    ("rmvb", MIMETYPE + "/rmvb.rmvb", GO_MIMETYPE, "RealMedia, RealVideo 1 with AC-3"),
    ("avif_sequence", MIMETYPE + "/avifsequence.avif", GO_MIMETYPE,
     "AVIF image sequence, AV1 4:4:4 full range, 11 frames of 499 x 479"),
    ("apng", MIMETYPE + "/apng.png", GO_MIMETYPE, "animated PNG with alpha, 20 frames"),
    ("megamind", OPENCV + "/Megamind.avi", "opencv-doc", "AVI, XviD 720 x 528 at 23.976 fps, AC-3"),
    ("megamind_bugy", OPENCV + "/Megamind_bugy.avi", "opencv-doc",
     "AVI, XviD, the sound stream removed"),
    ("tree", OPENCV + "/tree.avi", "opencv-doc", "AVI, Cinepak at 15 fps, mostly empty chunks"),
    ("vtest", OPENCV + "/vtest.avi", "opencv-doc", "AVI, MS-MPEG-4 v3 768 x 576, 795 frames"),
    ("cockatoo", IMAGEIO + "/cockatoo.mp4", "python3-imageio", "MP4, H.264 4:4:4 1280 x 720 with MP3"),
    ("realshort", IMAGEIO + "/realshort.mp4", "python3-imageio", "MP4, H.264 at 29.97 fps with AAC"),
    ("press", WX + "/press.mpg", "wx3.2-examples", "MPEG-1 video stream, 80 x 60"),
]


def real_file(entry):
    """The path of a REAL_FILES entry; pytest.skip when its package is missing."""
    import pytest
    _, path, package, _ = entry
    if not os.path.isfile(path):
        pytest.skip("%s is not installed (%s)" % (package, path))
    return path
