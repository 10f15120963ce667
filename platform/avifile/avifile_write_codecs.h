// The compressors that the writing half of the AVI service offers: one table
// row per four-character code, naming the FFmpeg encoder that stands behind it,
// the pixel format fed to it and how the 0 to 10000 quality maps onto its own
// scale. Shared by the compressed stream and the compression dialog.
#pragma once

#include "platform/avifile/avifile.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct SwsContext;

namespace avifile_write {

enum class QualityScale {
    None,    // lossless or no quality knob: dwQuality is not used
    QScale,  // quantiser 31 (quality 0) down to 1 (quality 10000)
    Crf,     // constant rate factor 51 (quality 0) down to 0 (quality 10000)
};

struct Compressor {
    FOURCC code;                 // the code asked for, first character in the low byte
    const char* encoders[3];     // FFmpeg encoders to try in order; null: stored uncompressed
    AVPixelFormat pixelFormat;   // fed to the encoder; NONE: its best match for BGR24
    QualityScale quality;
    const char* name;            // shown in the compression dialog
};

// The row for a code (letters compared without case; 0 and "DIB " are the
// uncompressed row), or null for a code the table does not know.
const Compressor* FindCompressor(FOURCC code);

// The encoder on this machine for a row; null when none of its encoders is
// built in. The uncompressed row needs none and also answers null.
const AVCodec* FindEncoder(const Compressor& row);

// True when the row can be used here: uncompressed, or an encoder exists.
bool CompressorAvailable(const Compressor& row);

// The whole table, `count` rows, in the order the dialog lists them.
const Compressor* Compressors(int* count);

// The frame size a write stream was created with (its rcFrame); false for a
// stream that is not one of ours.
bool StreamFrameSize(PAVISTREAM stream, LONG* width, LONG* height);

// The code as four printable characters, for messages and the dialog.
void CodeText(FOURCC code, char text[5]);

// Colour tags for a YUV input format (encoder->pix_fmt), set before the
// encoder opens: BT.601, full range for the JPEG formats (yuvj*), limited
// range for the others, so that players convert back as we converted. RGB
// formats are left untagged.
void TagColour(AVCodecContext* encoder);

// Makes the scaler from BGR24 into the encoder's format convert with the
// matrix and range TagColour wrote; a scaler into RGB is left as it is.
void ConvertAsTagged(SwsContext* scaler, const AVCodecContext* encoder);

}  // namespace avifile_write
