// The drawing calls the blitter makes, over X11.
//
// A device context (HDC) is the id of an X11 drawable, a window or a pixmap,
// on the display that DISPLAY names. The display is opened on first use and
// kept for the life of the process; X protocol errors are recorded, never
// fatal. Pixels go to the server through MIT-SHM where it is offered, plain
// XPutImage otherwise.
//
// Bitmaps are device-independent bitmaps (DIBs) of BI_RGB pixels:
//   8 bits   index into the colour table that follows the header (RGBQUAD:
//            blue, green, red, reserved); biClrUsed entries, 256 when 0
//   16 bits  5-5-5, blue in the low bits, top bit unused, little-endian
//   24 bits  blue, green, red
//   32 bits  blue, green, red, unused
// Each scan line is padded to a multiple of 4 bytes. A positive biHeight is a
// bottom-up bitmap (scan line 0 is the bottom row), a negative one top-down
// (scan line 0 is the top row). Source coordinates count in the bitmap's own
// direction: ySrc is the bottom of the source rectangle for a bottom-up bitmap,
// its top for a top-down one; either way the picture lands upright.
//
// Every call draws nothing and returns 0 when there is no display, the HDC
// names no drawable (or it is destroyed meanwhile), or the bitmap header is
// not one of the above. Parts of the source outside the bitmap, and parts of
// the destination outside the drawable, are not drawn.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using HDC = uint64_t;  // an X11 drawable id; 0 names none

enum : UINT { DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1 };
enum : DWORD { SRCCOPY = 0x00CC0020 };

// Stretch modes. BLACKONWHITE is the mode of a device context until one is set.
// BLACKONWHITE, WHITEONBLACK and COLORONCOLOR all take the nearest source pixel
// here (the first two differ from it only for monochrome bitmaps); HALFTONE
// averages the source area behind each destination pixel.
enum : int {
    BLACKONWHITE = 1,
    WHITEONBLACK = 2,
    COLORONCOLOR = 3,
    HALFTONE = 4,
    STRETCH_ANDSCANS = BLACKONWHITE,
    STRETCH_ORSCANS = WHITEONBLACK,
    STRETCH_DELETESCANS = COLORONCOLOR,
    STRETCH_HALFTONE = HALFTONE,
};

// Copies the source rectangle (xSrc, ySrc, w, h) of the bitmap one to one to
// (xDest, yDest) of the drawable. lpvBits holds only the scan lines uStartScan
// to uStartScan + cLines - 1 (in memory order); rows outside that band are not
// drawn. Returns the number of scan lines of the band that lie in the bitmap,
// 0 on failure.
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT uStartScan, UINT cLines, const void* lpvBits,
                      const BITMAPINFO* lpbmi, UINT fuColorUse);

// Stretches the source rectangle (xSrc, ySrc, SrcWidth, SrcHeight) of the whole
// bitmap at lpBits onto the destination rectangle (xDest, yDest, DestWidth,
// DestHeight) with the device context's stretch mode; a width or height whose
// sign differs between source and destination mirrors the picture. Only
// SRCCOPY is offered as rop. Returns the number of source scan lines copied
// (negative when mirrored top to bottom), 0 on failure or when nothing is
// copied.
int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc,
                  int ySrc, int SrcWidth, int SrcHeight, const void* lpBits,
                  const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop);

// Sets the stretch mode of the device context; returns the previous mode, 0
// when the mode is not one of the four or the HDC names no drawable.
int SetStretchBltMode(HDC hdc, int mode);

// The device context's stretch mode, 0 when the HDC names no drawable.
int GetStretchBltMode(HDC hdc);
