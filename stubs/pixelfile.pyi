# Image files through FreeImage.
import os
from typing import Optional, Union

_Handle = str
_HandleArg = object  # a handle str, None, "NULL", or an object whose `this` is a handle
_PathArg = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

__version__: str

# SaveVelImage's flags: one-channel images as 8-bit grey where the format has it,
# and FreeImage's PNG and TIFF compression flags.
SAVE_KEEP_GREY: int
PNG_Z_NO_COMPRESSION: int
TIFF_NONE: int
TIFF_PACKBITS: int
TIFF_DEFLATE: int
TIFF_ADOBE_DEFLATE: int
TIFF_LZW: int
TIFF_JPEG: int

def LoadVelImage(name: _PathArg, format: int = 32771, align: int = 4, origin: int = 0, /) -> Optional[_Handle]: ...
def SaveVelImage(name: _PathArg, image: _HandleArg, flags: int = 0, /) -> int: ...
def last_error() -> Optional[str]: ...
def last_errno() -> int: ...
