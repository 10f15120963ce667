// What an H.264 stream's sequence parameter set says of its pictures before
// any is decoded: their size, chroma format and bit depth, and how far they are
// reordered, the max_num_reorder_frames of its VUI (bitstream restriction).
// Where the set states that count, the decoder takes it as its delay from the
// first picture on; where it does not, only decoding several pictures shows
// whether they are reordered.
//
// The parameter set comes from the codec's extradata, in either of its forms:
// an avcC record (MP4) or start-code framed NAL units (what FFmpeg takes out
// of the first packets of an AVI). Every read is checked against the data: a
// set that ends early, or is damaged, states nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

struct H264Sps {
    uint32_t chromaFormat = 1;   // chroma_format_idc: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t bitDepth = 8;       // of luma samples
    uint32_t width = 0;          // the picture, its frame cropping applied
    uint32_t height = 0;
    bool reorderStated = false;  // the VUI carries the bitstream restriction
    uint32_t reorder = 0;        // its max_num_reorder_frames (at most 16)
};

// The first sequence parameter set in `extradata`; false, with *sps
// unchanged, when there is none or it ends before its picture size.
bool ReadH264Sps(const uint8_t* extradata, size_t size, H264Sps* sps);

// True with the stated count in *reorder when the first sequence parameter
// set in `extradata` carries the bitstream restriction; false otherwise.
bool H264StatedReorder(const uint8_t* extradata, size_t size, uint32_t* reorder);

}  // namespace media
