// Reading AVI streams over the frame engine: a stream is the file's first video
// stream, and a frame source delivers frame n as a packed DIB (40-byte header,
// no colour table, 24-bit BGR rows bottom-up, each padded to 4 bytes) in its
// one buffer, which stays at the same address for the frame source's life, or
// straight into rows the caller gives, in the order and byte order it asks.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/avifile/avifile_internal.h"
#include "platform/dib.h"
#include "platform/media/media.h"

namespace {

struct AVIReadStream : AVIStreamObject {
    media::Source* source = nullptr;
    AVISTREAMINFOA info{};
    ~AVIReadStream() override { media::Close(source); }
};

HRESULT ErrorFor(media::OpenError e) {
    switch (e) {
        case media::OpenError::NotFound:
        case media::OpenError::NotPermitted: return AVIERR_FILEOPEN;
        case media::OpenError::NoMemory: return AVIERR_MEMORY;
        default: return AVIERR_BADFORMAT;
    }
}

void FillInfo(AVIReadStream* s) {
    const media::StreamInfo& m = media::Info(s->source);
    AVISTREAMINFOA& info = s->info;
    info.fccType = streamtypeVIDEO;
    info.fccHandler = m.codecTag;
    info.dwScale = DWORD(m.rateDen);
    info.dwRate = DWORD(m.rateNum);
    info.dwLength = DWORD(m.frameCount);
    int32_t largest = 0;
    const media::FrameEntry* frames = media::Frames(s->source);
    for (int32_t i = 0; i < m.frameCount; ++i) largest = frames[i].size > largest ? frames[i].size : largest;
    info.dwSuggestedBufferSize = DWORD(largest);
    info.dwQuality = 0xFFFFFFFFu;  // unknown
    info.rcFrame = RECT{0, 0, m.width, m.height};
    std::strncpy(info.szName, m.codecName ? m.codecName : "", sizeof(info.szName) - 1);
}

}  // namespace

struct AVIGetFrameObject {
    AVIReadStream* stream;   // holds a reference
    uint8_t* dib;            // header, then the rows
    int32_t width;
    int32_t height;
    ptrdiff_t stride;
};

HRESULT AVIStreamOpenFromFileA(PAVISTREAM* stream, const char* path, DWORD fccType,
                               LONG streamNumber, UINT /*mode*/, void* /*handler*/) {
    if (!stream) return AVIERR_BADPARAM;
    *stream = nullptr;
    if (!path) return AVIERR_BADPARAM;
    // Only the first video stream is offered.
    if (fccType != streamtypeVIDEO || streamNumber != 0) return AVIERR_NODATA;
    media::OpenError error = media::OpenError::None;
    media::Source* source = media::Open(path, &error);
    if (!source) return ErrorFor(error);
    auto* s = new (std::nothrow) AVIReadStream;
    if (!s) {
        media::Close(source);
        return AVIERR_MEMORY;
    }
    s->source = source;
    FillInfo(s);
    *stream = s;
    return AVIERR_OK;
}

HRESULT AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFOA* info, LONG size) {
    auto* s = dynamic_cast<AVIReadStream*>(stream);
    if (!s || !info || size < 0) return AVIERR_BADPARAM;
    std::memcpy(info, &s->info, size_t(size) < sizeof(s->info) ? size_t(size) : sizeof(s->info));
    return AVIERR_OK;
}

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted) {
    auto* s = dynamic_cast<AVIReadStream*>(stream);
    if (!s) return nullptr;
    const media::StreamInfo& m = media::Info(s->source);
    // Only 24-bit BI_RGB at the stream's own size (0 for "the stream's size").
    if (wanted) {
        if (wanted->biBitCount != 24 || wanted->biCompression != BI_RGB) return nullptr;
        if ((wanted->biWidth != 0 && wanted->biWidth != m.width) ||
            (wanted->biHeight != 0 && wanted->biHeight != m.height))
            return nullptr;
    }
    const int64_t stride = DibStride(m.width, 24);
    const int64_t bytes = stride * m.height;
    if (m.width <= 0 || m.height <= 0 || bytes > INT32_MAX - int64_t(sizeof(BITMAPINFOHEADER)))
        return nullptr;
    auto* f = new (std::nothrow) AVIGetFrameObject{s, nullptr, m.width, m.height, ptrdiff_t(stride)};
    if (!f) return nullptr;
    f->dib = static_cast<uint8_t*>(std::calloc(1, sizeof(BITMAPINFOHEADER) + size_t(bytes)));
    if (!f->dib) {
        delete f;
        return nullptr;
    }
    BITMAPINFOHEADER header = DibHeader(m.width, m.height, 24);  // positive: bottom-up
    header.biSizeImage = DWORD(bytes);
    std::memcpy(f->dib, &header, sizeof(header));
    ++s->refs;
    return f;
}

void* AVIStreamGetFrame(PGETFRAME frames, LONG n) {
    if (!frames) return nullptr;
    uint8_t* rows = frames->dib + sizeof(BITMAPINFOHEADER);
    uint8_t* top = rows + (frames->height - 1) * frames->stride;  // the last row in memory
    return AVIStreamGetFrameInto(frames, n, FALSE, top, -frames->stride) ? frames->dib : nullptr;
}

BOOL AVIStreamGetFrameInto(PGETFRAME frames, LONG n, BOOL redFirst, BYTE* rows, ptrdiff_t pitch) {
    if (!frames || !rows) return FALSE;
    const media::PixelFormat format = redFirst ? media::PixelFormat::RGB24 : media::PixelFormat::BGR24;
    return media::Render(frames->stream->source, n, format, rows, pitch, frames->width,
                         frames->height)
               ? TRUE
               : FALSE;
}

HRESULT AVIStreamGetFrameClose(PGETFRAME frames) {
    if (!frames) return AVIERR_BADPARAM;
    std::free(frames->dib);
    AVIStreamRelease(frames->stream);
    delete frames;
    return AVIERR_OK;
}

media::Source* AVIStreamMediaSource(PAVISTREAM stream) {
    auto* s = dynamic_cast<AVIReadStream*>(stream);
    return s ? s->source : nullptr;
}
