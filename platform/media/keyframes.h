// Whether decoding from a keyframe gives every picture of its keyframe
// interval, told from the first bytes of the keyframe's data. An H.264 IDR
// picture (NAL unit type 5) or an HEVC IDR picture (types 19 and 20) lets no
// later picture refer to one before it, so every picture after it in decode
// order decodes and comes out; after any other keyframe (an H.264 I picture
// with a recovery point, an HEVC CRA or BLA) pictures that lead it in display
// order may refer to the interval before and are dropped or broken.
//
// The data is an Annex B byte stream (start codes, as AVI files hold H.264
// and HEVC); parameter sets, SEI and delimiters before the first slice are
// passed over.
//
// MPEG-4 Part 2 has no B-VOP that others refer to: the coding types of an
// interval's VOPs (VopType) give the order its pictures show in. The B-VOPs
// after an I-VOP in decode order (an open GOP, as FFmpeg's encoder writes
// them) show just before it and need the interval before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

enum class NalSyntax : uint8_t { H264, Hevc };

// True when data[0, size) starts with a start code and the first picture
// slice in it is an IDR picture's; false for any other slice, or when no slice
// starts in the bytes given.
bool StartsWithIdr(NalSyntax syntax, const uint8_t* data, size_t size);

// MPEG-4 Part 2: the coding type of the one VOP whose header starts in
// data[0, size) (0 I, 1 P, 2 B, 3 S); -1 where none does, or more than one
// (a packed pair of pictures).
int VopType(const uint8_t* data, size_t size);

// How a stream's packets hold their NAL units, read from its codec's
// extradata once: after start codes (an Annex B byte stream, as AVI and
// MPEG-TS hold them) or after big-endian length fields of 1 to 4 bytes (an
// avcC or hvcC record, as MP4 and Matroska hold them). For HEVC also the
// highest TemporalId any picture of the stream may have (its parameter sets'
// sub-layer count); -1 where the extradata does not tell.
struct NalFraming {
    NalSyntax syntax = NalSyntax::H264;
    int lengthBytes = 0;  // 0: start codes
    int topTemporalId = -1;
};

NalFraming ReadNalFraming(NalSyntax syntax, const uint8_t* extradata, size_t size);

// Whether the picture in one packet's data is one that no other picture
// refers to, so that a decoder given the stream without that packet makes
// every other picture as it would with it. H.264: every slice has
// nal_ref_idc 0 (such pictures never enter a reference list, and frame_num
// counts reference pictures only). HEVC: every slice is a sub-layer
// non-reference picture (TRAIL_N, TSA_N, STSA_N, RADL_N, RASL_N) of the
// highest sub-layer, which pictures of its own or a lower sub-layer never
// refer to, and the picture order count passes over. False where the data
// holds no slice, a slice of any other kind, a parameter set (which later
// pictures may use), or cannot be read.
bool NalPictureUnreferenced(const NalFraming& framing, const uint8_t* data, size_t size);

}  // namespace media
