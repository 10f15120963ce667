// The AVI writer over the AVI service: the state record, its plain functions
// and the thin class on top.
#include "platform/avi/avi_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/failure.h"
#include "platform/dib.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace {

// Rates kept as n * 1000 / 1001 when asked for to within 0.01 %.
const int kNtscRates[] = {15, 24, 30, 48, 60, 120, 240};

// The geometry every appended image must share with the writer's own image, so
// that neither the copy nor the write leaves either block.
bool FitsWriter(const VelImage* image, const VelImage* own) {
    // The row step and total size are compared as well as the dimensions because the append passes
    // the image's own imageSize to the write, whichever block the rows come from. Origin is left
    // out, since both row orders are accepted.
    return image->nChannels == 3 && image->depth == VELIMAGE_DEPTH_8U &&
           image->width == own->width && image->height == own->height &&
           image->widthStep == own->widthStep && image->imageSize == own->imageSize &&
           image->imageData != nullptr;
}

}  // namespace

void AVIWriterFrameRate(double fps, uint32_t* rate, uint32_t* scale) {
    *rate = 0;
    *scale = 1;
    // Written as negated comparisons so that NaN, which fails every comparison, is refused too.
    // The upper bound also keeps the cast to uint32_t below in range.
    if (!(fps > 0.0) || !(fps <= 1e6)) return;
    if (fps == std::trunc(fps)) {
        *rate = uint32_t(fps);
        return;
    }
    for (int n : kNtscRates) {
        // For 29.97, n = 30 gives 29.97003; the difference of 0.00003 is within the tolerance of
        // about 0.003, so the result is 30000 / 1001.
        const double ntsc = n * 1000.0 / 1001.0;
        if (std::fabs(fps - ntsc) <= ntsc * 1e-4) {
            *rate = uint32_t(n) * 1000;
            *scale = 1001;
            return;
        }
    }
    // Both terms stay within what every encoder takes as a time base.
    const AVRational q = av_d2q(fps, 65535);
    if (q.num <= 0 || q.den <= 0) return;
    *rate = uint32_t(q.num);
    *scale = uint32_t(q.den);
}

AVIWriterState* OpenAVIWriter(const char* fileName, int32_t width, int32_t height, double fps,
                              int32_t codec, int32_t quality, uint32_t rate, uint32_t scale) {
    // Zeroed memory is already the empty state, so AVIWriterReset can run after a failure at any
    // later step.
    auto* state = static_cast<AVIWriterState*>(std::calloc(1, sizeof(AVIWriterState)));
    if (state == nullptr) return nullptr;
    if (AVIFileOpenA(&state->file, fileName, OF_WRITE | OF_CREATE, nullptr) != AVIERR_OK) {
        // Reset releases any file pointer that is not null, so it is cleared here. The caller
        // still gets a record, whose appends give 0.
        state->file = nullptr;
        return state;
    }
    // Stored before any stream is made, because AVIWriterCreateStream reads the exact rate from
    // the state. If either term is zero both stay 0 and fps decides.
    if (rate != 0 && scale != 0) {
        state->rate = rate;
        state->scale = scale;
    }
    if (width > 0 && height > 0) {
        // The result can be ignored: a failure has already reset the state to empty.
        AVIWriterCreateStream(state, codec, fps, width, height, quality);
    } else if (codec == -1) {
        // Without a size the dialog is not put off to an append; the file is released and the
        // state left empty.
        AVIWriterReset(state);
    } else {
        // Put off: the first append creates the stream from these values.
        state->codec = codec;
        state->fps = fps;
        state->width = width;
        state->height = height;
        state->quality = quality;
        state->nextPosition = 0;
    }
    return state;
}

int AVIWriterCreateStream(AVIWriterState* state, int32_t codec, double fps, int32_t width,
                          int32_t height, int32_t quality) {
    if (state == nullptr) return 0;
    if (state->file == nullptr) {
        AVIWriterReset(state);
        return 0;
    }

    BITMAPINFOHEADER format = DibHeader(width, height, 24);

    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = 0;
    if (state->rate != 0) {
        info.dwRate = state->rate;
        info.dwScale = state->scale;
    } else {
        AVIWriterFrameRate(fps, &info.dwRate, &info.dwScale);
    }
    info.rcFrame = RECT{0, 0, width, height};
    // Only records the reason. The refusal itself comes from the next call, which requires a
    // non-zero rate.
    if (info.dwRate == 0) vel::SetFailure(0, "%g frames per second cannot be written", fps);
    if (AVIFileCreateStreamA(state->file, &state->stream, &info) != AVIERR_OK) {
        AVIWriterReset(state);
        return 0;
    }

    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = codec == -1 ? 0 : DWORD(codec);
    options.dwKeyFrameEvery = 1;
    options.dwQuality = DWORD(quality);
    options.dwBytesPerSecond = 0;
    options.dwFlags = AVICOMPRESSF_VALID;
    options.lpFormat = &format;
    options.cbFormat = sizeof format;
    AVICOMPRESSOPTIONS* optionList = &options;
    // The dialog needs the stream made above and writes the choice back into options, so it has to
    // run before the compressed stream is built from them.
    if (codec == -1 &&
        AVISaveOptions(nullptr, 0, 1, &state->stream, &optionList) != TRUE) {
        AVIWriterReset(state);
        return 0;
    }
    // The order matters: the format can be set only on an existing compressed stream, and before
    // its first write. The size is checked in between because options carries a writable pointer
    // to format.
    if (AVIMakeCompressedStream(&state->compressedStream, state->stream, &options, nullptr) !=
            AVIERR_OK ||
        format.biWidth != width || format.biHeight != height ||
        AVIStreamSetFormat(state->compressedStream, 0, &format, sizeof format) != AVIERR_OK) {
        AVIWriterReset(state);
        return 0;
    }

    state->fps = fps;
    state->width = width;
    state->height = height;
    state->quality = quality;
    // An invalid geometry skips the allocation and leaves the image null, which the next test
    // handles like a failed allocation.
    if (VelImageGeometryValid(3, VELIMAGE_DEPTH_8U, VELIMAGE_DATA_ORDER_PIXEL, 4, width, height))
        state->image = CreateVelImage(width, height, VELIMAGE_BGR24, VELIMAGE_DEPTH_8U,
                                      VELIMAGE_ORIGIN_BL, 4, true);
    if (state->image == nullptr || state->image->imageData == nullptr) {
        vel::SetFailure(ENOMEM, "no memory for the writer's %d x %d image", int(width), int(height));
        AVIWriterReset(state);
        return 0;
    }
    return 1;
}

int AVIWriterAppendFrame(AVIWriterState* state, const VelImage* image) {
    if (state == nullptr || image == nullptr) return 0;
    // Past this test the writer's own image exists, which FitsWriter relies on. After a reset the
    // creation is tried again on each append and gives 0, as there is no file.
    if (state->compressedStream == nullptr &&
        !AVIWriterCreateStream(state, state->codec, state->fps, state->width, state->height,
                               state->quality))
        return 0;
    // A refused image is not a write: it uses up no position.
    if (!FitsWriter(image, state->image) || state->nextPosition == INT32_MAX) return 0;

    const char* rows = image->imageData;
    if (image->origin == VELIMAGE_ORIGIN_TL) {
        FlipCopyVelImage(image, state->image);
        rows = state->image->imageData;
    }
    // Advanced before the write, so later frames keep their times: if the write at position 7
    // fails, 7 stays a dropped frame and the next image goes to 8.
    const LONG position = state->nextPosition++;
    return AVIStreamWrite(state->compressedStream, position, 1, rows, image->imageSize,
                          AVIIF_KEYFRAME, nullptr, nullptr) == AVIERR_OK
               ? 1
               : 0;
}

void AVIWriterReset(AVIWriterState* state) {
    if (state == nullptr) return;
    // Releasing this first is harmless: the compressed stream holds its own reference to it until
    // its encoder has been flushed.
    if (state->stream != nullptr) AVIStreamRelease(state->stream);
    if (state->compressedStream != nullptr) AVIStreamRelease(state->compressedStream);
    if (state->file != nullptr) AVIFileRelease(state->file);
    if (state->image != nullptr) DisposeVelImage(state->image, VELIMAGE_ALL);
    // Clears the pointers against a second release, and also the exact rate, codec and position,
    // so nothing carries over.
    std::memset(state, 0, sizeof *state);
}

void CloseAVIWriter(AVIWriterState* state) {
    if (state == nullptr) return;
    AVIWriterReset(state);
    std::free(state);
}

CAVIFileWriter::CAVIFileWriter(const char* fileName, int32_t width, int32_t height, double fps,
                               int32_t codec, int32_t quality, uint32_t rate, uint32_t scale)
    : state(OpenAVIWriter(fileName, width, height, fps, codec, quality, rate, scale)) {}

CAVIFileWriter::~CAVIFileWriter() {
    // Closing releases the streams and the file, which is what gets the index written.
    if (state != nullptr) CloseAVIWriter(state);
}

int CAVIFileWriter::AppendFrame(const VelImage* image) {
    return state != nullptr ? AVIWriterAppendFrame(state, image) : 0;
}
