// Whether an H.264 stream says itself how far its pictures are reordered: the
// max_num_reorder_frames of its sequence parameter set's VUI (bitstream
// restriction). Where it does, the decoder takes that number as its delay
// from the first picture on; where it does not, only decoding several
// pictures shows whether they are reordered.
//
// The parameter set comes from the codec's extradata, in either of its forms:
// an avcC record (MP4) or start-code framed NAL units (what FFmpeg takes out
// of the first packets of an AVI). Every read is checked against the data: a
// set that ends early, or is damaged, states nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// True with the stated count in *reorder when the first sequence parameter
// set in `extradata` carries the bitstream restriction; false otherwise.
bool H264StatedReorder(const uint8_t* extradata, size_t size, uint32_t* reorder);

}  // namespace media
