"""Batches of frames against ffmpeg's own decode, on clips whose pictures refer
to others in every way Debian's encoders write them: H.264 with a B-pyramid,
HEVC with an open GOP, MPEG-4 Part 2 B-VOPs as FFmpeg writes them and packed
in pairs as DivX does. A batch passes over the pictures between its frames
that nothing refers to; a picture wrongly passed over shows as a wrong frame
in the batch or in a request after it on the same road."""
import random

import numpy as np
import pytest

import media_tools
import test_frame_exact
import velimage

SIZE = (240, 320)  # large enough for the decoders to run on frame threads
FRAMES = 72


def moving(path, *codec_args):
    media_tools.ffmpeg("-f", "lavfi", "-i", media_tools.moving_source("320x240"), "-frames:v", FRAMES,
                       *codec_args, path)
    return path


def packed_mpeg4(path):
    """MPEG-4 Part 2 with each P-VOP and the B-VOP after it in one chunk (DivX's packing)."""
    raw = path.with_suffix(".m4v")
    moving(raw, "-c:v", "mpeg4", "-bf", 2, "-g", 24, "-f", "m4v")
    stream = raw.read_bytes()
    bits = test_frame_exact.time_increment_bits(stream[stream.find(b"\x00\x00\x01\x20") + 4:])
    vops = test_frame_exact.split_vops(stream)
    first = vops[0].find(b"\x00\x00\x01\xb6")
    vops[0] = vops[0][:first] + b"\x00\x00\x01\xb2DivX503b1393p" + vops[0][first:]
    chunks, keys = test_frame_exact.pack(vops, bits)
    test_frame_exact.write_avi(path, chunks, keys, SIZE[1], SIZE[0])
    return raw  # ffmpeg's reference decodes the stream as it was before packing


PYRAMID = ["-c:v", "libx264", "-bf", 3, "-b-pyramid", "normal", "-g", 24, "-pix_fmt", "yuv420p"]
HEVC = ["-c:v", "libx265", "-pix_fmt", "yuv420p",
        "-x265-params", "keyint=24:min-keyint=24:bframes=4:b-pyramid=1:open-gop=1:log-level=none"]

# name, encoder, how the clip is made (its path in, the file ffmpeg's reference decodes out)
CLIPS = [
    ("h264-pyramid.mp4", "libx264", lambda p: moving(p, *PYRAMID)),
    ("h264-pyramid.avi", "libx264", lambda p: moving(p, *PYRAMID)),
    ("hevc-open-gop.mp4", "libx265", lambda p: moving(p, *HEVC)),
    ("mpeg4-b.avi", "mpeg4", lambda p: moving(p, "-c:v", "mpeg4", "-bf", 2, "-g", 24)),
    ("mpeg4-packed.avi", "mpeg4", packed_mpeg4),
]


@pytest.fixture(scope="module")
def clip(request, tmp_path_factory):
    name, encoder, make = request.param
    if not media_tools.has_encoder(encoder):
        pytest.skip("ffmpeg has no %s encoder" % encoder)
    path = tmp_path_factory.mktemp("batches") / name
    reference = make(path)
    raw = media_tools.run_ffmpeg("-i", str(reference), "-map", "0:v:0", "-fps_mode", "passthrough",
                                 "-sws_flags", "bilinear", "-f", "rawvideo", "-pix_fmt", "rgb24", "-",
                                 text=False)
    frames = np.frombuffer(raw, np.uint8).reshape((-1,) + SIZE + (3,))
    assert len(frames) == FRAMES
    return str(path), frames


def batches(seed):
    """Sets of frame numbers as a user asks for them: runs with small and large
    steps, random sets sorted and not, repeats."""
    rng = random.Random(seed)
    out = []
    for _ in range(14):
        kind = rng.randrange(3)
        if kind == 0:
            start, step = rng.randrange(FRAMES), rng.choice([2, 3, 5, 7])
            picks = list(range(start, FRAMES, step))[:rng.randrange(2, 12)]
        elif kind == 1:
            picks = sorted(rng.sample(range(FRAMES), rng.randrange(2, 16)))
        else:
            picks = rng.choices(range(FRAMES), k=rng.randrange(1, 10))
        out.append(picks)
    return out


# Both readers on the MP4s; the movie reader numbers an AVI's samples, not the
# pictures as they show, so the AVIs go through the AVI reader only.
CASES = [(c, kind) for c in CLIPS for kind in ("avi", "movie") if kind == "avi" or c[0].endswith(".mp4")]


@pytest.mark.parametrize("threads", [None, 1], ids=["frame-threads", "one-thread"])
@pytest.mark.parametrize("clip,kind", CASES, indirect=["clip"], ids=["%s-%s" % (c[0], k) for c, k in CASES])
def test_batches_and_the_requests_after_them_are_exact(clip, kind, threads):
    """Batch after batch on one open video, each followed by single frames
    just after its last one (which go on along the road the batch left):
    every picture is ffmpeg's."""
    path, ref = clip
    with velimage.open_video(path, kind=kind, threads=threads) as video:
        # A batch whose last frame comes from the cache leaves the road just
        # past its first: the frames between must still come out right.
        assert np.array_equal(video.get_frames([41]), ref[[41]])
        assert np.array_equal(video.get_frames([40, 5]), ref[[40, 5]])
        for n in range(6, 14):
            assert np.array_equal(video[n], ref[n]), "frame %d after a batch ending in the cache" % n
        for picks in batches(len(path) + (threads or 0)):
            got = video.get_frames(picks)
            wrong = [n for k, n in enumerate(picks) if not np.array_equal(got[k], ref[n])]
            assert not wrong, "batch %s: frames %s differ from ffmpeg's" % (picks, wrong)
            for n in range(max(picks) + 1, min(max(picks) + 4, FRAMES)):
                assert np.array_equal(video[n], ref[n]), "frame %d after batch %s" % (n, picks)
