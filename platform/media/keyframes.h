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

}  // namespace media
