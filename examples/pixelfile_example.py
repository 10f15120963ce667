"""pixelfile: save an image as PNG and load it back, in either byte order."""
import os
import sys
import tempfile

import pixelcore as pc
import pixelfile

folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
path = os.path.join(folder, "corner.png")

image = pc.CreateVelImage(3, 2)                   # BGR, top row first
pixels = bytearray(pc.VelImage_imageSize_get(image))
pixels[0:3] = bytes([0, 0, 255])                  # top-left pixel red
pc.pystring2VelImage(image, pixels)
assert pixelfile.SaveVelImage(path, image) == 1   # the format comes from the extension
pc.DisposeVelImage(image)

loaded = pixelfile.LoadVelImage(path, pc.VELIMAGE_RGB24)  # red first this time
if loaded is None:
    sys.exit("cannot load %s" % path)
print("%s: %d x %d %s, top-left pixel %s" % (
    path, pc.VelImage_width_get(loaded), pc.VelImage_height_get(loaded),
    pc.VelImage_channelSeq_get(loaded), pc.VelImage2pystring(loaded)[:3].hex(" ")))
pc.DisposeVelImage(loaded)                        # a loaded image is the caller's
