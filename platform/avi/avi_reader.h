// The AVI reader: any frame of a file's first video stream, by number or by
// time, as a 24-bit VelImage whose rows are the frame source's own buffer.
//
// A plain state record made, used and released by plain functions, and a thin
// class that holds one pointer to it (null when the file could not be opened).
// The frame image belongs to the reader: every selection returns the same
// record, refilled, and it dies with the reader.
#pragma once

#include <cstdint>

#include "core/velimage.h"
#include "platform/avifile/avifile.h"

// How every frame is delivered into the frame image; the conversion itself
// orders the rows and the bytes, so no second pass is made over the pixels.
enum : uint32_t {
    AVIFILE_NONE = 0,
    AVIFILE_HFLIP = 1,        // rows reversed top to bottom
    AVIFILE_SWAPRB = 2,       // first and third byte of every pixel exchanged
    AVIFILE_SWAPNFLIPRB = 3,  // both
};

struct AVIReaderState {
    PAVISTREAM stream;
    PGETFRAME frameSource;      // delivers 24-bit frames
    AVISTREAMINFOA info;        // read once at opening
    BITMAPINFOHEADER* lastFrame;  // the frame source's packed DIB, delivered at opening
    VelImage* image;            // header owned here; rows are the frame source's buffer
    uint32_t treatment;
    int32_t width;              // of the DIB delivered for frame 0
    int32_t height;
    int32_t frames;             // dwLength
    int32_t current;            // frame the image holds; -1 before the first selection
    double fps;
    int32_t duration;           // milliseconds
};

// format VELIMAGE_BGR24 or VELIMAGE_RGB24; origin 0 gives the top row first.
// Null when the file cannot be opened or delivered as 24-bit frames.
AVIReaderState* OpenAVIReader(const char* path, int32_t format, int32_t origin);

// Frame n (negative counts from the end, past the end gives the last frame).
VelImage* AVIReaderGetFrameN(AVIReaderState* state, int32_t n);

// The frame shown at ms milliseconds (negative counts from the end; times
// past the end wrap to the start).
VelImage* AVIReaderGetFrameAt(AVIReaderState* state, int32_t ms);

// Releases the image header, the frame source, the stream and the record.
void CloseAVIReader(AVIReaderState* state);

class CAVIFileReader {
public:
    CAVIFileReader(const char* path, int32_t format = VELIMAGE_BGR24, int32_t origin = 0)
        : state_(OpenAVIReader(path, format, origin)) {}
    ~CAVIFileReader() {
        if (state_) CloseAVIReader(state_);
    }
    CAVIFileReader(const CAVIFileReader&) = delete;
    CAVIFileReader& operator=(const CAVIFileReader&) = delete;

    VelImage* GetFrameN(int32_t n) { return state_ ? AVIReaderGetFrameN(state_, n) : nullptr; }
    VelImage* GetFrameAt(int32_t ms) { return state_ ? AVIReaderGetFrameAt(state_, ms) : nullptr; }
    int32_t IsOpen() const { return state_ ? 1 : 0; }
    int32_t Width() const { return state_ ? state_->width : -1; }
    int32_t Height() const { return state_ ? state_->height : -1; }
    int32_t Frames() const { return state_ ? state_->frames : -1; }
    double FPS() const { return state_ ? state_->fps : -1.0; }
    int32_t Duration() const { return state_ ? state_->duration : -1; }
    int32_t Current() const { return state_ ? state_->current : -1; }
    // The frame engine's stream behind the reader; null when not open.
    media::Source* MediaSource() const { return state_ ? AVIStreamMediaSource(state_->stream) : nullptr; }

private:
    AVIReaderState* state_;
};
