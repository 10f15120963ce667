// The AVI writer: a new AVI file with one video stream, compressed by the
// compressor a four-character code names (first character in the low byte) or
// the one the user picks in the compression dialog (codec -1), and images
// appended to it as frames.
//
// Frames must have the writer's geometry: width x height, three 8-bit channels
// blue, green, red, rows aligned to 4 bytes. Top-left frames are copied upside
// down into the writer's own bottom-up image; bottom-left frames go out from
// their own rows. Every append uses up one frame position, also when it fails.
//
// States: empty (no file; appends give 0), waiting (file open, the stream is
// created by the first append), writing, closed. Nothing raises or prints; why
// something failed (no compressor, a refused size, a full disk, a finish that
// could not write the index) is recorded with vel::SetFailure. An existing
// file is replaced only once the new one has a frame (see AVIFileOpenA).
#pragma once

#include <cstdint>

#include "core/velimage.h"
#include "platform/avifile/avifile.h"

struct AVIWriterState {
    PAVIFILE file;
    PAVISTREAM compressedStream;  // frames are written here; null until created
    PAVISTREAM stream;            // the file's video stream, source of the compressed one
    double fps;
    int32_t width;
    int32_t height;
    VelImage* image;              // own BGR24 bottom-left image, align 4
    int32_t nextPosition;
    int32_t codec;                // four-character code, or -1 for the dialog
    int32_t quality;              // dwQuality asked of the compressor, 0 to 10000
    uint32_t rate;                // an exact dwRate / dwScale asked for; rate 0: from fps
    uint32_t scale;
};

// The quality every writer asks for unless told otherwise: 90 % of the scale.
constexpr int32_t kAVIWriterDefaultQuality = 9000;

// A new state, empty when the file or its stream cannot be made; null only
// when the record itself cannot be allocated. quality (0 to 10000, checked by
// the caller) is what lossy compressors are asked for. rate / scale, when rate
// is not 0, is the exact frame rate to store (both at most INT32_MAX, checked
// by the caller; fps is then rate / scale); otherwise AVIWriterFrameRate(fps).
AVIWriterState* OpenAVIWriter(const char* fileName, int32_t width, int32_t height, double fps,
                              int32_t codec, int32_t quality = kAVIWriterDefaultQuality,
                              uint32_t rate = 0, uint32_t scale = 1);

// 1 when the stream, compressor and own image are set up; 0 after resetting
// the state to empty. The rate is the state's exact one when it has one.
int AVIWriterCreateStream(AVIWriterState* state, int32_t codec, double fps, int32_t width,
                          int32_t height, int32_t quality = kAVIWriterDefaultQuality);

// 1 when image went out as the next frame, else 0. A null image, or one whose
// geometry differs from the writer's, gives 0 and writes nothing.
int AVIWriterAppendFrame(AVIWriterState* state, const VelImage* image);

// Releases the streams, the file and the own image; the state is empty. Null
// does nothing.
void AVIWriterReset(AVIWriterState* state);

// Resets and frees the state; null does nothing.
void CloseAVIWriter(AVIWriterState* state);

// dwRate / dwScale for a frame rate: whole rates give fps / 1; NTSC rates
// (29.97, 30000/1001, 23.976 ...) give n * 1000 / 1001; other rates their
// ratio. 0 / 1 for a rate that is not positive and finite or is too large.
void AVIWriterFrameRate(double fps, uint32_t* rate, uint32_t* scale);

// The thin class over the state; a null state answers as an empty writer.
class CAVIFileWriter {
public:
    CAVIFileWriter(const char* fileName, int32_t width, int32_t height, double fps = 25.0,
                   int32_t codec = -1, int32_t quality = kAVIWriterDefaultQuality,
                   uint32_t rate = 0, uint32_t scale = 1);
    ~CAVIFileWriter();
    CAVIFileWriter(const CAVIFileWriter&) = delete;
    CAVIFileWriter& operator=(const CAVIFileWriter&) = delete;

    int AppendFrame(const VelImage* image);

    AVIWriterState* state;
};
