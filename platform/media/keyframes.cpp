// Telling IDR keyframes from their first NAL units; see keyframes.h.
#include "platform/media/keyframes.h"

#include <algorithm>
#include <cstdint>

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

// Calls take(header, bytes) for each NAL unit of data (its first byte and
// the count of bytes from it) until take answers false. False where the
// data does not parse as the framing says.
template <typename Take>
bool EachNalUnit(const NalFraming& framing, const uint8_t* data, size_t size, Take take) {
    if (!data) return false;
    if (framing.lengthBytes > 0) {
        const size_t n = size_t(framing.lengthBytes);
        for (size_t at = 0; at < size;) {
            if (size - at < n) return false;
            size_t length = 0;
            for (size_t k = 0; k < n; ++k) length = length << 8 | data[at + k];
            at += n;
            if (length == 0 || length > size - at) return false;
            if (!take(data + at, length)) return true;
            at += length;
        }
        return true;
    }
    // Start codes: a unit runs from after one to the next (trailing zero
    // bytes belong to the next start code and change no header).
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        if (start != SIZE_MAX && !take(data + start, i - start)) return true;
        start = i + 3;
        i += 2;
    }
    if (start == SIZE_MAX) return false;
    if (start < size) take(data + start, size - start);
    return true;
}

// Parameter sets: H.264 SPS, PPS, SPS extension, subset SPS; HEVC VPS, SPS, PPS.
bool IsParameterSet(NalSyntax syntax, int type) {
    if (syntax == NalSyntax::H264) return type == 7 || type == 8 || type == 13 || type == 15;
    return type >= 32 && type <= 34;
}

// HEVC: the highest TemporalId an SPS allows (sps_max_sub_layers_minus1,
// the three bits after the parameter set id in its first payload byte); -1
// for a unit too short.
int SpsTopTemporalId(const uint8_t* unit, size_t bytes) {
    return bytes >= 3 ? (unit[2] >> 1) & 7 : -1;
}

constexpr int kHevcSps = 33;

}  // namespace

NalFraming ReadNalFraming(NalSyntax syntax, const uint8_t* extradata, size_t size) {
    NalFraming framing;
    framing.syntax = syntax;
    if (!extradata || size == 0) return framing;
    int top = -1;
    auto sps = [&](const uint8_t* unit, size_t bytes) {
        if (bytes > 0 && NalType(syntax, unit[0]) == kHevcSps) top = std::max(top, SpsTopTemporalId(unit, bytes));
        return true;
    };
    if (syntax == NalSyntax::H264) {
        // avcC: version 1, ..., lengthSizeMinusOne in the low bits of byte 4.
        if (extradata[0] == 1 && size >= 7) framing.lengthBytes = (extradata[4] & 3) + 1;
        return framing;
    }
    if (size >= 23 && (extradata[0] || extradata[1] || extradata[2] > 1)) {
        // hvcC: byte 21 holds numTemporalLayers (bits 3-5) and
        // lengthSizeMinusOne (bits 0-1); byte 22 the count of NAL unit arrays.
        framing.lengthBytes = (extradata[21] & 3) + 1;
        const int layers = (extradata[21] >> 3) & 7;
        if (layers > 0) top = layers - 1;
        size_t at = 23;
        for (int a = 0, arrays = extradata[22]; a < arrays && at + 3 <= size; ++a) {
            const int type = extradata[at] & 0x3f;
            const int units = extradata[at + 1] << 8 | extradata[at + 2];
            at += 3;
            for (int u = 0; u < units && at + 2 <= size; ++u) {
                const size_t bytes = size_t(extradata[at] << 8 | extradata[at + 1]);
                at += 2;
                if (bytes > size - at) break;
                if (type == kHevcSps) top = std::max(top, SpsTopTemporalId(extradata + at, bytes));
                at += bytes;
            }
        }
    } else {
        EachNalUnit(framing, extradata, size, sps);
    }
    framing.topTemporalId = top;
    return framing;
}

bool NalPictureUnreferenced(const NalFraming& framing, const uint8_t* data, size_t size) {
    if (framing.syntax == NalSyntax::Hevc && framing.topTemporalId < 0) return false;
    bool slices = false, unreferenced = true;
    const bool parsed = EachNalUnit(framing, data, size, [&](const uint8_t* unit, size_t bytes) {
        if (bytes == 0) return true;
        const int type = NalType(framing.syntax, unit[0]);
        if (IsParameterSet(framing.syntax, type)) {
            unreferenced = false;  // later pictures may use them
            return false;
        }
        if (SliceKind(framing.syntax, type) < 0) return true;  // SEI, delimiters
        slices = true;
        if (framing.syntax == NalSyntax::H264) {
            unreferenced = (unit[0] & 0x60) == 0;  // nal_ref_idc 0
        } else {
            // Types 0 to 14, even: the sub-layer non-reference kinds.
            const int temporalId = bytes >= 2 ? (unit[1] & 7) - 1 : -1;
            unreferenced = type <= 14 && type % 2 == 0 && temporalId == framing.topTemporalId;
        }
        return unreferenced;
    });
    return parsed && slices && unreferenced;
}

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
