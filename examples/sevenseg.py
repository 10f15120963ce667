"""The seven-segment digits live in the package; the demo's test imports them from here."""
from velimage.sevenseg import DIGITS, digit_width, draw_number, fill_rect, read_number, segment_boxes  # noqa: F401
