// Picture conversion for the frame engine: a decoded AVFrame to caller-given
// rows of one of our pixel formats, with libswscale.
//
// swscale's vector code writes past the end of a row (tens of bytes for narrow
// pictures) and rounds differently into unaligned rows, unless the width is a
// multiple of the 16 or 32 pixels it works on at a time. For the source formats
// where that was measured, a same-size picture of such a width is converted
// straight into the caller's rows, at any alignment and pitch; everything else
// goes into our own aligned rows, with room to spare after each, and the
// caller's rows get exactly their pixels. Either way only the pixels are
// written and the bytes are the same for any pitch. Large pictures
// can be converted in horizontal bands on a few threads of our own, each band
// a picture of its own to its swscale context: worth it when the decoder works
// on the calling thread; beside a decoder's frame threads only on a machine of
// many cores and while cores are free for them, which the converter finds out
// by timing both ways now and then. Bands are used only where they give the same bytes as one piece.
// A picture can also be converted on a thread of the converter's own while
// the caller decodes the next one.
//
// Colour: a YUV picture is converted with the matrix and range its tags name
// (BT.601, BT.709, BT.2020, full or limited range); an untagged one is
// BT.601 limited range, and the JPEG formats (yuvj*) are full range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/media/media.h"

struct SwsContext;

namespace media {

// FFmpeg's format and the bytes per pixel of one of our formats.
AVPixelFormat FfmpegFormat(PixelFormat format);
int PixelBytes(PixelFormat format);

// YUV formats, those a colour matrix applies to (not RGB, grey or palette).
bool IsYuvFormat(AVPixelFormat format);

// The JPEG formats (yuvj*), full range whatever a tag says.
bool IsJpegFormat(AVPixelFormat format);

// The matrix a frame is converted with: its tag where swscale knows that
// matrix, else BT.601. As an SWS_CS_ value (the same numbers as AVColorSpace).
int FrameMatrix(const AVFrame* frame);

// Full range: tagged so, or a JPEG format.
bool FrameFullRange(const AVFrame* frame);

// Makes sws convert with `matrix` (SWS_CS_) and the ranges given (1 full,
// 0 limited, -1 swscale's own) for its source and destination.
void SetSwsColour(SwsContext* sws, int matrix, int srcFull, int dstFull);

class Converter {
public:
    // For pictures of width x height. A large picture is converted in bands
    // when `coresIdle` (the decoder has no frame threads of its own), else
    // while bands prove faster. ok() is false when memory is short.
    Converter(int32_t width, int32_t height, bool coresIdle);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const;

    // Writes the frame, scaled to width x height when its size differs, as
    // `format` pixels of bytesPerPixel bytes into rows + r * pitch. False when
    // swscale cannot make the conversion; the rows may then be partly written.
    bool Convert(const AVFrame* frame, AVPixelFormat format, int bytesPerPixel, uint8_t* rows,
                 ptrdiff_t pitch);

    // Convert on a thread of the converter's own, in one piece, while the
    // caller goes on; Finish waits for it and answers as Convert does. Until
    // then the frame and the rows must stay, and nothing of the converter
    // but SetCoresIdle may be called. False from Begin when nothing was started.
    bool Begin(const AVFrame* frame, AVPixelFormat format, int bytesPerPixel, uint8_t* rows,
               ptrdiff_t pitch);
    bool Finish();

    // Whether a frame of that format and size would be converted straight
    // into the caller's rows.
    bool Direct(int sourceFormat, int32_t sourceWidth, int32_t sourceHeight,
                AVPixelFormat format) const;

    // On by default; off, every picture goes through the scratch rows (to
    // compare both ways).
    void AllowDirect(bool allow);

    // On by default; off, every picture is converted in one piece (to
    // compare both ways).
    void AllowBands(bool allow);

    // Whether cores stand idle for the bands from now on (the decoder's
    // threads or the readers beside it changed): bands always, or only
    // while they prove faster.
    void SetCoresIdle(bool coresIdle);

private:
    struct State;
    std::unique_ptr<State> state_;  // null when it could not be allocated
};

}  // namespace media
