// Reading an H.264 sequence parameter set's picture format and reorder
// count; see h264_sps.h. The fields between are read only to be passed over,
// in the order the H.264 syntax gives them (7.3.2.1.1, E.1.1).
#include "platform/media/h264_sps.h"

#include <vector>

namespace media {
namespace {

constexpr int kSpsNal = 7;

// Bits of an RBSP, most significant first; a read past the end sets `over`
// and gives 0, so a damaged set reads as one that states nothing.
class Bits {
public:
    Bits(const std::vector<uint8_t>& data) : data_(data) {}

    bool over = false;

    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= data_.size() * 8) {
                over = true;
                return 0;
            }
            v = v << 1 | uint32_t(data_[at_ / 8] >> (7 - at_ % 8) & 1);
            ++at_;
        }
        return v;
    }

    // Exp-Golomb, unsigned; codes longer than 32 bits are damage.
    uint32_t Ue() {
        int zeros = 0;
        while (!over && Read(1) == 0)
            if (++zeros > 31) over = true;
        if (over) return 0;
        return uint32_t((uint64_t(1) << zeros) - 1 + Read(zeros));
    }

    void Se() { Ue(); }  // only passed over

private:
    const std::vector<uint8_t>& data_;
    size_t at_ = 0;
};

// The NAL unit's payload without its emulation prevention bytes (00 00 03).
std::vector<uint8_t> Rbsp(const uint8_t* nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// The first sequence parameter set NAL unit (header byte included): from an
// avcC record, else from start-code framed units. Null where there is none.
const uint8_t* FindSps(const uint8_t* d, size_t size, size_t* length) {
    if (size >= 8 && d[0] == 1) {  // avcC: 5 bytes, the count of sets, then each set's length
        if ((d[5] & 0x1f) == 0) return nullptr;
        const size_t n = size_t(d[6]) << 8 | d[7];
        if (n == 0 || n > size - 8) return nullptr;
        *length = n;
        return d + 8;
    }
    for (size_t i = 0; i + 3 < size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const size_t start = i + 3;
        size_t end = start;
        while (end + 2 < size && !(d[end] == 0 && d[end + 1] == 0 && (d[end + 2] == 1 || d[end + 2] == 0)))
            ++end;
        if (end + 2 >= size) end = size;
        if ((d[start] & 0x1f) == kSpsNal) {
            *length = end - start;
            return d + start;
        }
        i = end - 1;
    }
    return nullptr;
}

void SkipScalingList(Bits& b, int count) {
    int last = 8, next = 8;
    for (int j = 0; j < count && !b.over; ++j) {
        if (next != 0) {
            // delta_scale, signed Exp-Golomb: needed for the next value
            const uint32_t k = b.Ue();
            const int32_t delta = k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void SkipHrd(Bits& b) {
    const uint32_t count = b.Ue() + 1;  // cpb_cnt_minus1 + 1, at most 32
    if (count > 32) {
        b.over = true;
        return;
    }
    b.Read(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !b.over; ++i) {
        b.Ue();
        b.Ue();
        b.Read(1);
    }
    b.Read(20);  // four lengths of 5 bits
}

// Profiles whose set carries chroma format, bit depths and scaling lists.
bool HighProfile(uint32_t p) {
    switch (p) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ReadH264Sps(const uint8_t* extradata, size_t size, H264Sps* out) {
    H264Sps sps;
    bool separatePlanes = false;
    size_t length = 0;
    const uint8_t* nal = extradata ? FindSps(extradata, size, &length) : nullptr;
    if (!nal || length < 2) return false;
    const std::vector<uint8_t> rbsp = Rbsp(nal + 1, length - 1);
    Bits b(rbsp);
    const uint32_t profile = b.Read(8);
    b.Read(16);  // constraint flags, level
    b.Ue();      // seq_parameter_set_id
    if (HighProfile(profile)) {
        const uint32_t chroma = b.Ue();
        if (chroma > 3) return false;
        sps.chromaFormat = chroma;
        if (chroma == 3) separatePlanes = b.Read(1) != 0;
        const uint32_t depth = b.Ue() + 8;
        if (depth > 14) return false;
        sps.bitDepth = depth;
        b.Ue();
        b.Read(1);
        if (b.Read(1))  // seq_scaling_matrix_present_flag
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.over; ++i)
                if (b.Read(1)) SkipScalingList(b, i < 6 ? 16 : 64);
    }
    b.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.Read(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !b.over; ++i) b.Se();
    }
    b.Ue();     // max_num_ref_frames
    b.Read(1);  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = b.Ue() + 1;
    const uint32_t heightUnits = b.Ue() + 1;
    const uint32_t frameMbsOnly = b.Read(1);
    if (!frameMbsOnly) b.Read(1);  // mb_adaptive_frame_field_flag
    b.Read(1);                     // direct_8x8_inference_flag
    uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (b.Read(1))                 // frame_cropping_flag
        for (uint32_t& c : crop) c = b.Ue();
    if (b.over || widthMbs > 2048 || heightUnits > 2048) return false;
    // The picture after cropping, in crop units of the chroma format (7.4.2.1.1).
    const uint32_t fields = 2 - frameMbsOnly;
    const bool chroma = sps.chromaFormat != 0 && !separatePlanes;
    const uint32_t unitX = chroma && sps.chromaFormat < 3 ? 2 : 1;
    const uint32_t unitY = (chroma && sps.chromaFormat == 1 ? 2 : 1) * fields;
    const uint64_t cropX = uint64_t(unitX) * (uint64_t(crop[0]) + crop[1]);
    const uint64_t cropY = uint64_t(unitY) * (uint64_t(crop[2]) + crop[3]);
    const uint64_t codedWidth = uint64_t(widthMbs) * 16, codedHeight = uint64_t(heightUnits) * 16 * fields;
    if (cropX >= codedWidth || cropY >= codedHeight) return false;
    sps.width = uint32_t(codedWidth - cropX);
    sps.height = uint32_t(codedHeight - cropY);
    *out = sps;
    if (!b.Read(1) || b.over) return true;  // no VUI
    if (b.Read(1) && b.Read(8) == 255) b.Read(32);  // aspect ratio, an explicit one
    if (b.Read(1)) b.Read(1);                         // overscan
    if (b.Read(1)) {                                  // video signal type
        b.Read(4);
        if (b.Read(1)) b.Read(24);
    }
    if (b.Read(1)) {  // chroma location
        b.Ue();
        b.Ue();
    }
    if (b.Read(1)) b.Read(65);  // timing: two 32-bit counts and a flag
    const bool nalHrd = b.Read(1) != 0;
    if (nalHrd) SkipHrd(b);
    const bool vclHrd = b.Read(1) != 0;
    if (vclHrd) SkipHrd(b);
    if (nalHrd || vclHrd) b.Read(1);  // low_delay_hrd_flag
    b.Read(1);                        // pic_struct_present_flag
    if (!b.Read(1) || b.over) return true;  // no bitstream restriction
    b.Read(1);
    for (int i = 0; i < 4; ++i) b.Ue();
    const uint32_t count = b.Ue();
    b.Ue();  // max_dec_frame_buffering
    if (b.over || count > 16) return true;
    out->reorderStated = true;
    out->reorder = count;
    return true;
}

bool H264StatedReorder(const uint8_t* extradata, size_t size, uint32_t* reorder) {
    H264Sps sps;
    if (!ReadH264Sps(extradata, size, &sps) || !sps.reorderStated) return false;
    *reorder = sps.reorder;
    return true;
}

}  // namespace media
