"""velimage: video frames, images and image files for Python, over four native modules.

The native modules (pixelcore, vidreel, filmscan, pixelfile) keep their own
names and functions; this package is the Pythonic layer over them.
"""
__version__ = "0.9.0"
