"""filmscan: open a movie, go to a time, step frame by frame both ways."""
import os
import sys
import tempfile

import filmscan
import pixelcore as pc


def make_movie() -> str:
    """Without an argument: two seconds of grey levels, written with vidreel."""
    import vidreel
    path = os.path.join(tempfile.mkdtemp(), "grey.avi")
    writer = vidreel.new_CAVIFileWriter(path, 64, 48, 25.0, int.from_bytes(b"MJPG", "little"))
    frame = pc.CreateVelImage(64, 48)
    for i in range(50):
        pc.pystring2VelImage(frame, bytes([i * 5]) * pc.VelImage_imageSize_get(frame))
        vidreel.CAVIFileWriter_AppendFrame(writer, frame)
    pc.DisposeVelImage(frame)
    vidreel.delete_CAVIFileWriter(writer)
    return path


movie = sys.argv[1] if len(sys.argv) > 1 else make_movie()   # .mov, .mp4, .avi, ...

filmscan.DoQTInit()
reader = filmscan.new_QTMovieReader()
if not filmscan.SetupQTMovieReader(reader, movie, pc.VELIMAGE_RGB24):
    sys.exit(1)                                   # it printed "Cannot open ..." and freed the reader
print("%d x %d, %d ms, %d frame steps" % (
    filmscan.QTMovieReader_width_get(reader), filmscan.QTMovieReader_height_get(reader),
    filmscan.QTMovieReader_duration_get(reader), filmscan.QTMovieReader_frames_get(reader)))

image = filmscan.QTMovieReader_vimg_get(reader)   # the reader's own image, RGB, top row first
filmscan.QTMR_goto(reader, 1000)                  # the frame showing at 1 s
print("at %d ms" % filmscan.QTMR_GetTime(reader))
while filmscan.QTMR_next(reader) and filmscan.QTMR_GetTime(reader) < 1200:
    print("next -> %d ms, first pixel %s" % (filmscan.QTMR_GetTime(reader),
                                             pc.VelImage2pystring(image)[:3].hex(" ")))
filmscan.QTMR_prev(reader)
print("prev -> %d ms" % filmscan.QTMR_GetTime(reader))

filmscan.DisposeQTMovieReader(reader)             # releases the image too
filmscan.QTCleanUp()
