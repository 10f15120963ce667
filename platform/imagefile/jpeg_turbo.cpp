// JPEG saves through TurboJPEG: one call from the caller's rows to the
// encoded bytes.
#include "platform/imagefile/jpeg_turbo.h"

#include <FreeImage.h>
#include <turbojpeg.h>

#include "core/failure.h"

namespace {

// Turns a caller's rows into JPEG bytes held in a buffer that the TurboJPEG library allocates.
// JpegTurboTakes is the gate: EncodeJpegTurbo does not check the flags itself, so a bit outside
// kTakenFlags would be silently ignored there. Quality and Samp translate the flags for the one
// compress call.
struct HandleDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

// FreeImage's named qualities, in the order its saver tests them; without
// one, the flags' low seven bits are the quality (0: 75).
struct NamedQuality {
    int flag;
    int quality;
};
const NamedQuality kNamedQualities[] = {
    {JPEG_QUALITYBAD, 10}, {JPEG_QUALITYAVERAGE, 25}, {JPEG_QUALITYNORMAL, 50},
    {JPEG_QUALITYGOOD, 75}, {JPEG_QUALITYSUPERB, 100},
};

// A named flag wins over the low bits. Without one, 0 gives 75, 40 gives 40 and 120 is capped at
// 100.
int Quality(int flags) {
    for (const NamedQuality& q : kNamedQualities)
        if ((flags & q.flag) == q.flag) return q.quality;
    const int low = flags & 0x7F;
    return low == 0 ? 75 : (low > 100 ? 100 : low);
}

// FreeImage's subsampling flags; 4:2:0 when none is given, as FreeImage saves.
struct Subsampling {
    int flag;
    int samp;
};
const Subsampling kSubsamplings[] = {
    {JPEG_SUBSAMPLING_411, TJSAMP_411}, {JPEG_SUBSAMPLING_422, TJSAMP_422},
    {JPEG_SUBSAMPLING_444, TJSAMP_444}, {JPEG_SUBSAMPLING_420, TJSAMP_420},
};

// When several subsampling bits are set, the first match in table order decides.
int Samp(int flags) {
    for (const Subsampling& s : kSubsamplings)
        if (flags & s.flag) return s.samp;
    return TJSAMP_420;
}

constexpr int kTakenFlags = 0x7F | JPEG_QUALITYSUPERB | JPEG_QUALITYGOOD | JPEG_QUALITYNORMAL |
                            JPEG_QUALITYAVERAGE | JPEG_QUALITYBAD | JPEG_PROGRESSIVE |
                            JPEG_SUBSAMPLING_411 | JPEG_SUBSAMPLING_420 | JPEG_SUBSAMPLING_422 |
                            JPEG_SUBSAMPLING_444;

}  // namespace

void TurboBufferDeleter::operator()(unsigned char* p) const { tjFree(p); }

// One bit outside the mask is enough to refuse.
bool JpegTurboTakes(int flags) { return (flags & ~kTakenFlags) == 0; }

bool EncodeJpegTurbo(const PixelRows& rows, int flags, TurboBuffer* file, size_t* size) {
    std::unique_ptr<void, HandleDeleter> handle(tjInitCompress());
    if (!handle) {
        vel::SetFailure(0, "the JPEG encoder could not start: %s", tjGetErrorStr2(nullptr));
        return false;
    }
    int format = TJPF_GRAY;
    if (rows.channels == 3) format = rows.redFirst ? TJPF_RGB : TJPF_BGR;
    if (rows.channels == 4) format = rows.redFirst ? TJPF_RGBX : TJPF_BGRX;
    // Grey has no chroma, so the subsampling flags are not consulted.
    const int samp = rows.channels == 1 ? TJSAMP_GRAY : Samp(flags);
    // The library's exact DCT (its default), as FreeImage's saver uses it.
    int tjFlags = TJFLAG_ACCURATEDCT;
    if (!rows.topFirst) tjFlags |= TJFLAG_BOTTOMUP;
    if (flags & JPEG_PROGRESSIVE) tjFlags |= TJFLAG_PROGRESSIVE;
    // Null with no preallocation flag makes the library allocate the buffer itself, which is why
    // TurboBufferDeleter releases it with tjFree.
    unsigned char* out = nullptr;
    unsigned long length = 0;
    const int status = tjCompress2(handle.get(), rows.data, rows.width, rows.widthStep, rows.height,
                                   format, &out, &length, samp, Quality(flags), tjFlags);
    // Ownership passes before the status check, so a buffer left by a failed call is freed too. On
    // failure *size keeps its old value.
    file->reset(out);
    if (status != 0 || out == nullptr || length == 0) {
        vel::SetFailure(0, "the JPEG encoder refused a %d x %d image: %s", rows.width, rows.height,
                        tjGetErrorStr2(handle.get()));
        return false;
    }
    *size = size_t(length);
    return true;
}
