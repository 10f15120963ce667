"""Seven-segment digits drawn straight into packed pixel rows.

Contact sheets label their cells with these, the demo writes its clip's frame
counters with them, and the tests read them back from saved pictures, so all
agree on where each segment lies.
"""

# Segments: a top, b top right, c bottom right, d bottom, e bottom left, f top left, g middle.
DIGITS = {
    0: "abcdef", 1: "bc", 2: "abdeg", 3: "abcdg", 4: "bcfg",
    5: "acdfg", 6: "acdefg", 7: "abc", 8: "abcdefg", 9: "abcdfg",
}


def segment_boxes(scale):
    """(x, y, w, h) of each segment in a digit cell 4*scale wide and 7*scale high."""
    s, long_ = scale, 2 * scale
    return {
        "a": (s, 0, long_, s), "g": (s, 3 * s, long_, s), "d": (s, 6 * s, long_, s),
        "f": (0, s, s, long_), "b": (3 * s, s, s, long_),
        "e": (0, 4 * s, s, long_), "c": (3 * s, 4 * s, s, long_),
    }


def digit_width(scale):
    return 5 * scale  # 4 for the digit, 1 for the gap


def fill_rect(rows, stride, x, y, w, h, colour):
    """Fill a rectangle of 3-byte pixels in a packed bytearray of rows."""
    span = bytes(colour) * w
    for yy in range(y, y + h):
        start = yy * stride + 3 * x
        rows[start:start + 3 * w] = span


def draw_number(rows, stride, x, y, number, scale, colour, digits=4):
    """Draw number with a fixed count of digits, left to right from (x, y)."""
    text = str(number).rjust(digits, "0")[-digits:]
    boxes = segment_boxes(scale)
    for i, ch in enumerate(text):
        ox = x + i * digit_width(scale)
        for seg in DIGITS[int(ch)]:
            bx, by, bw, bh = boxes[seg]
            fill_rect(rows, stride, ox + bx, y + by, bw, bh, colour)


def read_number(lit, x, y, scale, digits=4):
    """Read a number back: lit(px, py) tells whether a pixel is a segment's colour."""
    boxes = segment_boxes(scale)
    value = 0
    for i in range(digits):
        ox = x + i * digit_width(scale)
        on = "".join(seg for seg, (bx, by, bw, bh) in sorted(boxes.items())
                     if lit(ox + bx + bw // 2, y + by + bh // 2))
        matches = [d for d, segs in DIGITS.items() if "".join(sorted(segs)) == on]
        if len(matches) != 1:
            return None
        value = value * 10 + matches[0]
    return value
