// The AVI reader over our AVI service: open the first video stream, fetch
// frame 0, point the frame image at the frame source's buffer once, then have
// every frame rendered into it as the treatment says (row order and byte
// order chosen in the conversion).
#include "platform/avi/avi_reader.h"

#include <cmath>
#include <cstdlib>

#include "platform/dib.h"

namespace {

// Frames per second as the stream header gives them; 0 for a header without a rate.
double FramesPerSecond(const AVISTREAMINFOA& info) {
    if (info.dwScale == 0) return 0.0;
    return double(info.dwRate) / double(info.dwScale);
}

// Length in whole milliseconds: trunc(1000 * dwScale * dwLength / dwRate) in
// double precision, held within the signed 32-bit range.
int32_t DurationMs(const AVISTREAMINFOA& info) {
    if (info.dwRate == 0) return 0;
    const double ms = std::trunc(1000.0 * double(info.dwScale) * double(info.dwLength) /
                                 double(info.dwRate));
    return ms >= double(INT32_MAX) ? INT32_MAX : int32_t(ms);
}

// Fetches frame k into the image's rows (the frame source's buffer) with the
// treatment applied by the conversion itself: HFLIP renders the top row first,
// SWAPRB renders red first, so no second pass turns the rows or the bytes.
// When the frame source delivers nothing, the image keeps the frame it held.
bool Fetch(AVIReaderState* s, int32_t k) {
    VelImage* image = s->image;
    const bool topFirst = s->treatment & AVIFILE_HFLIP;
    BYTE* first = reinterpret_cast<BYTE*>(image->imageData);
    BYTE* rows = topFirst ? first : first + ptrdiff_t(image->height - 1) * image->widthStep;
    const ptrdiff_t pitch = topFirst ? image->widthStep : -ptrdiff_t(image->widthStep);
    const BOOL redFirst = (s->treatment & AVIFILE_SWAPRB) ? TRUE : FALSE;
    return AVIStreamGetFrameInto(s->frameSource, k, redFirst, rows, pitch) == TRUE;
}

}  // namespace

AVIReaderState* OpenAVIReader(const char* path, int32_t format, int32_t origin) {
    auto* s = static_cast<AVIReaderState*>(std::calloc(1, sizeof(AVIReaderState)));
    if (!s) return nullptr;
    if (format == VELIMAGE_RGB24) {
        s->treatment = AVIFILE_SWAPRB;  // the service delivers blue first
    } else if (format == VELIMAGE_BGR24) {
        s->treatment = AVIFILE_NONE;
    } else {
        std::free(s);
        return nullptr;
    }
    if (origin == 0) s->treatment |= AVIFILE_HFLIP;

    if (AVIStreamOpenFromFileA(&s->stream, path, streamtypeVIDEO, 0, OF_SHARE_DENY_WRITE,
                               nullptr) != AVIERR_OK) {
        CloseAVIReader(s);
        return nullptr;
    }
    AVIStreamInfoA(s->stream, &s->info, sizeof(s->info));
    BITMAPINFOHEADER wanted = DibHeader(s->info.rcFrame.right - s->info.rcFrame.left,
                                        s->info.rcFrame.bottom - s->info.rcFrame.top, 24);
    s->frameSource = AVIStreamGetFrameOpen(s->stream, &wanted);
    if (!s->frameSource) {
        CloseAVIReader(s);
        return nullptr;
    }
    s->lastFrame = static_cast<BITMAPINFOHEADER*>(AVIStreamGetFrame(s->frameSource, 0));
    if (!s->lastFrame) {
        CloseAVIReader(s);
        return nullptr;
    }
    s->frames = s->info.dwLength > DWORD(INT32_MAX) ? INT32_MAX : int32_t(s->info.dwLength);
    s->width = s->lastFrame->biWidth;
    s->height = s->lastFrame->biHeight;
    s->fps = FramesPerSecond(s->info);
    s->duration = DurationMs(s->info);
    s->image = CreateVelImage(s->width, s->height, format, VELIMAGE_DEPTH_8U, origin,
                              VELIMAGE_ALIGN_4BYTES, false);
    if (!s->image) {
        CloseAVIReader(s);
        return nullptr;
    }
    // Once: the frame source delivers every frame into this same buffer.
    s->image->imageData = reinterpret_cast<char*>(s->lastFrame) + s->lastFrame->biSize +
                          4 * s->lastFrame->biClrUsed;
    s->current = -1;
    AVIReaderGetFrameN(s, 0);
    return s;
}

VelImage* AVIReaderGetFrameN(AVIReaderState* s, int32_t n) {
    if (n < 0) {
        // As adding frames until it is not negative; with no frames, frame 0.
        n = s->frames > 0 ? n % s->frames : 0;
        if (n < 0) n += s->frames;
    }
    const int32_t k = n < s->frames - 1 ? n : s->frames - 1;
    if (k == s->current) return s->image;  // nothing fetched, the caller's changes stay
    if (Fetch(s, k)) s->current = k;
    return s->image;
}

VelImage* AVIReaderGetFrameAt(AVIReaderState* s, int32_t ms) {
    if (ms < 0) {
        // As adding the duration until it is not negative; without a positive
        // duration there is nothing to add and the time is taken as 0.
        ms = s->duration > 0 ? ms % s->duration : 0;
        if (ms < 0) ms += s->duration;
    }
    double k = std::trunc(double(ms) * 0.001 * s->fps);
    if (!(k >= 0.0)) k = 0.0;  // no rate
    if (s->frames <= 0) return AVIReaderGetFrameN(s, 0);
    // Times past the end wrap to the start.
    const int32_t frame = int32_t(std::fmod(k, double(s->frames)));
    return AVIReaderGetFrameN(s, frame);
}

void CloseAVIReader(AVIReaderState* s) {
    if (!s) return;
    if (s->image) DisposeVelImage(s->image, VELIMAGE_HEADER);
    if (s->frameSource) AVIStreamGetFrameClose(s->frameSource);
    if (s->stream) AVIStreamRelease(s->stream);
    std::free(s);
}
