"""Contact sheets: evenly spaced frames of a video as thumbnails on one picture.

Frames are read from a vidreel reader, alternately by number and by time (the
middle of the frame), and each cell is labelled with the frame number the reader
actually delivered, so a sheet shows at a glance whether both ways of asking
agree. Thumbnails keep every factor-th pixel of every factor-th row, with the
factor chosen so that a thumbnail is at most THUMB_WIDTH pixels wide.
"""
import pixelcore as pc
import pixelfile
import vidreel

from velimage._sevenseg import draw_number

SHEET_COLUMNS, SHEET_ROWS = 4, 3
LABEL_SCALE, LABEL_HEIGHT = 3, 30          # frame numbers under the thumbnails
THUMB_WIDTH, GAP = 160, 8


def thumbnail(image, factor):
    """Every factor-th pixel of every factor-th row, as packed BGR rows."""
    width, height = pc.VelImage_width_get(image), pc.VelImage_height_get(image)
    stride = pc.VelImage_widthStep_get(image)
    data = pc.VelImage2pystring(image)
    tw, th = width // factor, height // factor
    out = bytearray(3 * tw * th)
    for y in range(th):
        row = data[y * factor * stride:y * factor * stride + 3 * width]
        line = bytearray(3 * tw)
        for c in range(3):
            line[c::3] = row[c::3 * factor][:tw]
        out[3 * tw * y:3 * tw * (y + 1)] = line
    return out, tw, th


def contact_sheet(reader, path, columns=SHEET_COLUMNS, rows=SHEET_ROWS, labels=True,
                  progress=None):
    """Save a sheet of up to columns x rows frames of an open reader to path (format by
    its extension). Returns [(frame number, read by time)] per cell; raises OSError
    when the picture cannot be saved. progress(done, total) is called after each cell."""
    frames = vidreel.CAVIFileReader_Frames(reader)
    fps = vidreel.CAVIFileReader_FPS(reader)
    count = min(columns * rows, frames)
    picks = [round(k * (frames - 1) / max(1, count - 1)) for k in range(count)]
    factor = max(1, -(-vidreel.CAVIFileReader_Width(reader) // THUMB_WIDTH))
    cells = []
    for k, n in enumerate(picks):
        if k % 2 == 0:
            image = vidreel.CAVIFileReader_GetFrameN(reader, n)
        else:  # by time: the middle of frame n
            image = vidreel.CAVIFileReader_GetFrameAt(reader, int((n + 0.5) * 1000 / fps))
        got = vidreel.CAVIFileReader_Current(reader)
        cells.append((got, k % 2) + thumbnail(image, factor))
        if progress:
            progress(k + 1, count)
    tw, th = cells[0][3], cells[0][4]
    label_height = LABEL_HEIGHT if labels else 0
    cols = min(columns, count)
    rows_ = -(-count // cols)
    sheet_w, sheet_h = cols * (tw + GAP) + GAP, rows_ * (th + label_height + GAP) + GAP
    sheet = pc.CreateVelImage(sheet_w, sheet_h)
    try:
        stride = pc.VelImage_widthStep_get(sheet)
        pixels_out = bytearray(pc.VelImage_imageSize_get(sheet))
        for k, (n, _, pixels, w, h) in enumerate(cells):
            x0 = GAP + (k % cols) * (tw + GAP)
            y0 = GAP + (k // cols) * (th + label_height + GAP)
            for y in range(h):
                pixels_out[(y0 + y) * stride + 3 * x0:(y0 + y) * stride + 3 * (x0 + w)] = \
                    pixels[3 * w * y:3 * w * (y + 1)]
            if labels:
                draw_number(pixels_out, stride, x0, y0 + h + 4, n, LABEL_SCALE, (255, 255, 255))
        pc.pystring2VelImage(sheet, pixels_out)
        if pixelfile.SaveVelImage(path, sheet) != 1:
            raise OSError("could not save %s" % path)
    finally:
        pc.DisposeVelImage(sheet)
    return [(n, bool(by_time)) for n, by_time, *_ in cells]
