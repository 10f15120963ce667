// Our AVI file service: the operations the AVI reader and writer call, over
// FFmpeg. Streams and files are opaque objects released with AVIStreamRelease
// and AVIFileRelease; results are 0 (AVIERR_OK) or a negative error.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

struct AVIStreamObject;   // a read stream or a write stream (see avifile_internal.h)
struct AVIFileObject;
struct AVIGetFrameObject;
using PAVISTREAM = AVIStreamObject*;
using PAVIFILE = AVIFileObject*;
using PGETFRAME = AVIGetFrameObject*;

enum : HRESULT {
    AVIERR_OK = 0,
    AVIERR_UNSUPPORTED = -2147205114,   // 0x80044066
    AVIERR_BADFORMAT = -2147205113,     // 0x80044067
    AVIERR_MEMORY = -2147205112,        // 0x80044068
    AVIERR_FILEREAD = -2147205107,      // 0x8004406D
    AVIERR_FILEWRITE = -2147205106,     // 0x8004406E
    AVIERR_FILEOPEN = -2147205105,      // 0x8004406F
    AVIERR_NODATA = -2147205103,        // 0x80044071
    AVIERR_BADPARAM = -2147205102,      // 0x80044072
    AVIERR_CANTCOMPRESS = -2147205101,  // 0x80044073
    AVIERR_USERABORT = -2147205098,     // 0x80044076
    AVIERR_ERROR = -2147205070,         // 0x80044092
};

constexpr FOURCC streamtypeVIDEO = MakeFourCC('v', 'i', 'd', 's');

enum : UINT {
    OF_READ = 0x0000,
    OF_WRITE = 0x0001,
    OF_SHARE_DENY_WRITE = 0x0020,
    OF_CREATE = 0x1000,
};

enum : DWORD {
    AVIIF_KEYFRAME = 0x10,
    AVICOMPRESSF_VALID = 0x08,
};

struct AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;     // dwRate / dwScale = frames per second
    DWORD dwStart;
    DWORD dwLength;   // frames
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char szName[64];
};
static_assert(sizeof(AVISTREAMINFOA) == 140, "stream information is 140 bytes");

struct AVICOMPRESSOPTIONS {
    DWORD fccType;
    DWORD fccHandler;        // compressor code, 0 or "DIB " uncompressed
    DWORD dwKeyFrameEvery;
    DWORD dwQuality;         // 0 to 10000
    DWORD dwBytesPerSecond;
    DWORD dwFlags;
    void* lpFormat;
    DWORD cbFormat;
    void* lpParms;
    DWORD cbParms;
    DWORD dwInterleaveEvery;
};

// Library lifetime; calls nest, and reading and writing work without them.
void AVIFileInit();
void AVIFileExit();

// Reading.
HRESULT AVIStreamOpenFromFileA(PAVISTREAM* stream, const char* path, DWORD fccType,
                               LONG streamNumber, UINT mode, void* handler);
HRESULT AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFOA* info, LONG size);
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted);
// The packed DIB of frame n (header, colour table, 24-bit rows bottom-up, each
// padded to 4 bytes), always in the frame source's one buffer; null on failure.
void* AVIStreamGetFrame(PGETFRAME frames, LONG n);
// Frame n converted straight into the caller's rows (the frame source's
// buffer is not touched): 24-bit pixels, blue first or, with redFirst, red
// first; row r of the picture (0 the top) at rows + r * pitch, so a negative
// pitch from the last row of a block stores it bottom-up. FALSE on failure,
// the rows unchanged.
BOOL AVIStreamGetFrameInto(PGETFRAME frames, LONG n, BOOL redFirst, BYTE* rows, ptrdiff_t pitch);
HRESULT AVIStreamGetFrameClose(PGETFRAME frames);

// Ours, beside the AVIFile calls: the frame engine's stream behind a stream
// opened for reading (its frame times, bulk and 16-bit rendering for the
// Python package); null for any other stream. It lives as long as the stream.
namespace media {
struct Source;
}
media::Source* AVIStreamMediaSource(PAVISTREAM stream);

// Writing. Positions are frame numbers in units of dwScale / dwRate seconds;
// positions skipped over stay dropped (empty) frames in the file.
//
// A new AVI file at path (a plain file name, never a protocol); needs
// OF_CREATE. An existing file stays as it was until the new one has its first
// frame (or is finished with none): the new one is written beside it under a
// temporary name and then renamed over it. A symlink or a device is written
// through, truncated now. AVIERR_FILEOPEN when path cannot be written.
HRESULT AVIFileOpenA(PAVIFILE* file, const char* path, UINT mode, void* handler);
// A video stream with the time base dwScale / dwRate (both non-zero), added
// before the first sample of the file is written.
HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFOA* info);
// The compression dialog on the controlling terminal (/dev/tty, never the
// standard streams), prefilled from options[i]->fccHandler and dwQuality;
// TRUE on a choice, written back into the options. FALSE, options unchanged,
// on cancel, end of input or when the process has no terminal.
BOOL AVISaveOptions(void* window, UINT flags, int streams, PAVISTREAM* streamList,
                    AVICOMPRESSOPTIONS** options);
// A stream that encodes 24-bit DIB frames into source (a stream of
// AVIFileCreateStreamA) with the compressor options->fccHandler names (0 and
// "DIB ": stored uncompressed, BI_RGB); AVIERR_UNSUPPORTED for a code with no
// encoder on this machine. It holds a reference on source until it is
// released, when it flushes its encoder.
HRESULT AVIMakeCompressedStream(PAVISTREAM* compressed, PAVISTREAM source,
                                const AVICOMPRESSOPTIONS* options, void* handler);
// Once per stream, at position 0, before the first write. A compressed stream
// takes a BI_RGB 24-bit header (positive height: rows bottom-up) and sets up
// its encoder; a file stream takes BI_RGB 24-bit bottom-up rows or the header
// of a compressed format FFmpeg knows. AVIERR_BADFORMAT when refused.
HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG position, const void* format, LONG size);
// One sample at start, which must not be before the stream's last position.
// A compressed stream reads exactly one frame (rows padded to 4 bytes) and
// refuses a shorter buffer. 0 when the sample was taken.
HRESULT AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, const void* buffer,
                       LONG bytes, DWORD flags, LONG* samplesWritten, LONG* bytesWritten);

// Release: drops the reference; the file is finished (header, index) when the
// last of its streams and the file itself are released. Null does nothing. A
// finish that fails is recorded (vel::SetFailure); frames already written stay
// readable. A file whose streams never got a format is not kept at all.
uint32_t AVIStreamRelease(PAVISTREAM stream);
uint32_t AVIFileRelease(PAVIFILE file);

// Test hook: the next AVIStreamWrite fails (returns AVIERR_FILEWRITE) without
// writing, leaving its position a dropped frame.
void AVIStreamFailNextWriteForTesting();
