"""vidreel: write a short AVI, then read frames back by number and by time."""
import os
import sys
import tempfile

import pixelcore as pc
import vidreel

MJPG = int.from_bytes(b"MJPG", "little")          # compressor code, first letter low byte
path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(), "ramp.avi")

vidreel.AVIFileInit()

writer = vidreel.new_CAVIFileWriter(path, 64, 48, 25.0, MJPG)
frame = pc.CreateVelImage(64, 48)                 # BGR, top row first: the writer flips it
size = pc.VelImage_imageSize_get(frame)
for i in range(25):
    pc.pystring2VelImage(frame, bytes([i * 10 % 256]) * size)   # a grey level per frame
    assert vidreel.CAVIFileWriter_AppendFrame(writer, frame) == 1
pc.DisposeVelImage(frame)
vidreel.delete_CAVIFileWriter(writer)             # finishes the file

reader = vidreel.new_CAVIFileReader(path)         # BGR, top row first
if not vidreel.CAVIFileReader_IsOpen(reader):
    sys.exit("cannot open %s" % path)
print("%s: %d x %d, %d frames at %.3f fps, %d ms" % (
    path, vidreel.CAVIFileReader_Width(reader), vidreel.CAVIFileReader_Height(reader),
    vidreel.CAVIFileReader_Frames(reader), vidreel.CAVIFileReader_FPS(reader),
    vidreel.CAVIFileReader_Duration(reader)))
image = vidreel.CAVIFileReader_GetFrameN(reader, 10)    # frame 10; -1 is the last frame
print("frame %d starts with %s" % (vidreel.CAVIFileReader_Current(reader),
                                   pc.VelImage2pystring(image)[:6].hex(" ")))
vidreel.CAVIFileReader_GetFrameAt(reader, 500)          # the frame shown at 500 ms
print("at 500 ms: frame %d" % vidreel.CAVIFileReader_Current(reader))
# The frame image belongs to the reader: read it, save it, draw it, never dispose of it.
vidreel.delete_CAVIFileReader(reader)

vidreel.AVIFileExit()
