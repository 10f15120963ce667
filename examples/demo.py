"""The main job: make images, fill them, look at them.

Grows into the end-to-end video demo as the other modules land.
"""
import sys

import pixelcore as pc


def main():
    image = pc.CreateVelImage(5, 3)  # BGR, top row first, rows padded to 4 bytes
    print("made a %d x %d %s image: widthStep %d, imageSize %d" % (
        pc.VelImage_width_get(image), pc.VelImage_height_get(image),
        pc.VelImage_channelSeq_get(image), pc.VelImage_widthStep_get(image),
        pc.VelImage_imageSize_get(image)))

    step = pc.VelImage_widthStep_get(image)
    rows = bytearray(pc.VelImage_imageSize_get(image))
    rows[0:3] = b"\x00\x00\xff"  # the top-left pixel red (blue, green, red)
    pc.pystring2VelImage(image, rows)
    print("first row bytes:", pc.VelImage2pystring(image)[:step].hex(" "))

    gray = pc.NewVelImageAs(image, pc.VELIMAGE_GRAY8)
    print("grey copy of its geometry: %d channel, widthStep %d" % (
        pc.VelImage_nChannels_get(gray), pc.VelImage_widthStep_get(gray)))

    for im in (image, gray):
        pc.DisposeVelImage(im)  # images belong to whoever made them
    print("disposed of both images")
    return 0


if __name__ == "__main__":
    sys.exit(main())
