// Telling IDR keyframes from their first NAL units; see keyframes.h.
#include "platform/media/keyframes.h"

namespace media {
namespace {

// The NAL unit types of H.264 (5 bits) and HEVC (6 bits after a zero bit).
int NalType(NalSyntax syntax, uint8_t header) {
    return syntax == NalSyntax::H264 ? header & 0x1f : (header >> 1) & 0x3f;
}

// 0: a slice of a picture that is not IDR; 1: an IDR picture's slice; -1 not a slice.
int SliceKind(NalSyntax syntax, int type) {
    if (syntax == NalSyntax::H264) {
        if (type == 5) return 1;
        return type >= 1 && type <= 4 ? 0 : -1;
    }
    if (type == 19 || type == 20) return 1;  // IDR_W_RADL, IDR_N_LP
    return type <= 31 ? 0 : -1;              // the picture types; from 32 parameter sets, SEI, ...
}

}  // namespace

bool StartsWithIdr(NalSyntax syntax, const uint8_t* data, size_t size) {
    // A byte stream starts with a start code; NAL units with length fields
    // (as MP4 holds them) are not read as one.
    if (!data || size < 4 || data[0] != 0 || data[1] != 0 || (data[2] != 1 && (data[2] != 0 || data[3] != 1)))
        return false;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int kind = SliceKind(syntax, NalType(syntax, data[i + 3]));
        if (kind >= 0) return kind == 1;
        i += 2;
    }
    return false;
}

int VopType(const uint8_t* data, size_t size) {
    if (!data) return -1;
    int type = -1;
    for (size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xb6) continue;
        if (type >= 0) return -1;  // a second picture in the same data
        type = data[i + 4] >> 6;
        i += 3;
    }
    return type;
}

}  // namespace media
