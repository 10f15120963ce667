"""velimage: each frame's own time, and the frame showing at a time, exactly,
also on variable-rate video.

    python3 examples/frames_by_time.py VIDEO SECONDS [OUT.png]
"""
import sys

import velimage

path, seconds = sys.argv[1], float(sys.argv[2])
out = sys.argv[3] if len(sys.argv) > 3 else "at.png"

with velimage.open_video(path) as video:
    print("%d frames, stated rate %s fps, %.3f fps on average over %.3f s"
          % (len(video), video.fps, float(video.average_fps), video.duration))
    print("time base %s, first times %s" % (video.time_base, video.times[:5].round(4).tolist()))
    n = video.index_at(seconds)
    print("at %s s: frame %d (pts %d, %.4f s)" % (seconds, n, video.pts[n], video.times[n]))
    velimage.write_image(out, video.at(seconds))
