"""Many videos at once: `python3 -m velimage batch JOB INPUTS... --out DIR`.

The client side (cli, inputs, running, manifest, progress) finds the videos,
hands one task per video (or per frame range with --split) to a Dask cluster and
records what came back; the worker side (jobs, video, scale, outputs) does one
video's work and reports it as a plain dict, never by raising.
"""
