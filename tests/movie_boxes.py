"""The length an MP4 or QuickTime movie states for its video track, read from
the file's own boxes: the movie header's time scale, and of the video track
its edit list, track header and media header."""
import struct

CONTAINERS = {b"moov", b"trak", b"mdia", b"edts"}


def boxes(data, start, end):
    """(kind, body start, end) of each box from start to end."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = at + 8
        if size == 1:
            size, body = struct.unpack(">Q", data[at + 8:at + 16])[0], at + 16
        elif size == 0:
            size = end - at
        if size < body - at:
            return
        yield kind, body, min(at + size, end)
        at += size


def child(data, span, kind):
    for k, body, end in boxes(data, *span):
        if k == kind:
            return body, end
    return None


def header_times(data, body):
    """(time scale, duration) of an mvhd or mdhd box."""
    if data[body] == 1:
        return struct.unpack(">IQ", data[body + 20:body + 32])
    return struct.unpack(">II", data[body + 12:body + 20])


class VideoTrack:
    """The first video track's (handler "vide", or "pict" in an image
    sequence) stated lengths: movie_scale (mvhd), media_scale
    and media_duration (mdhd), track_duration (tkhd, in the movie's scale),
    edits [(segment duration in the movie's scale, media time)] or None."""

    def __init__(self, path):
        data = open(path, "rb").read()
        moov = child(data, (0, len(data)), b"moov")
        self.movie_scale, _ = header_times(data, child(data, moov, b"mvhd")[0])
        for kind, body, end in boxes(data, *moov):
            mdia = child(data, (body, end), b"mdia") if kind == b"trak" else None
            hdlr = mdia and child(data, mdia, b"hdlr")
            if hdlr and data[hdlr[0] + 8:hdlr[0] + 12] in (b"vide", b"pict"):
                self.read_track(data, (body, end), mdia)
                return
        raise ValueError("%s has no video track" % path)

    def read_track(self, data, trak, mdia):
        self.media_scale, self.media_duration = header_times(data, child(data, mdia, b"mdhd")[0])
        tkhd = child(data, trak, b"tkhd")[0]
        if data[tkhd] == 1:
            self.track_duration = struct.unpack(">Q", data[tkhd + 28:tkhd + 36])[0]
        else:
            self.track_duration = struct.unpack(">I", data[tkhd + 20:tkhd + 24])[0]
        edts = child(data, trak, b"edts")
        elst = edts and child(data, edts, b"elst")
        self.edits = None
        if elst:
            body = elst[0]
            count = struct.unpack(">I", data[body + 4:body + 8])[0]
            entry, layout = (20, ">Qq") if data[body] == 1 else (12, ">Ii")
            self.edits = [struct.unpack(layout, data[body + 8 + entry * i:body + 8 + entry * i + entry - 4])
                          for i in range(count)]

    def end(self):
        """Where the track ends, in its media's time scale: the sum of its edit
        segments, else its track header's duration (both in the movie's time
        scale), else its media header's duration; rounded to the nearest unit."""
        if self.edits:
            movie = sum(duration for duration, _ in self.edits)
        elif self.track_duration:
            movie = self.track_duration
        else:
            return self.media_duration
        return (movie * self.media_scale + self.movie_scale // 2) // self.movie_scale
