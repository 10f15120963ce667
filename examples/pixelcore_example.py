"""pixelcore: make an image, put pixels in, read them back, release it."""
import pixelcore as pc

# 4 x 2 pixels, blue-green-red, top row first, rows padded to a multiple of 4 bytes.
image = pc.CreateVelImage(4, 2, pc.VELIMAGE_BGR24, 8, pc.VELIMAGE_ORIGIN_TL, 4)
step = pc.VelImage_widthStep_get(image)          # 12: 4 pixels x 3 bytes, already aligned
pixels = bytearray(pc.VelImage_imageSize_get(image))
pixels[0:3] = bytes([0, 0, 255])                  # top-left pixel red (B, G, R)
pixels[step:step + 3] = bytes([255, 0, 0])        # first pixel of the second row blue
pc.pystring2VelImage(image, pixels)

print("image", image)                             # a handle string: address and type tag
print("size %d x %d, %s, widthStep %d" % (pc.VelImage_width_get(image),
                                          pc.VelImage_height_get(image),
                                          pc.VelImage_channelSeq_get(image), step))
print("rows:", pc.VelImage2pystring(image).hex(" "))

pc.DisposeVelImage(image)                         # we made it, so we release it
