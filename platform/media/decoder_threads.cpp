// The decoder thread count of each reader, from the process's budget.
#include "platform/media/decoder_threads.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include <algorithm>

#include "platform/media/decoder_budget.h"
#include "platform/media/ffmpeg_global.h"

namespace media {
namespace {

// Decoder threads pay off from about the size of a small video; below it their
// hand-over costs more than the decoding, and such a reader takes no share.
constexpr int64_t kThreadedPixels = 320 * 240;

// FFmpeg's own choice never passes this many threads: a share does not either.
constexpr int kMostThreads = 16;

// The cores this process may run on, as FFmpeg counts them for its own choice.
int Cores() {
    static const int cores = std::max(1, av_cpu_count());
    return cores;
}

// H.264 and HEVC pictures: the type of the first slice's NAL unit in a
// packet, in start-code form or length-prefixed (`lengthBytes` 1 to 4 as the
// decoder's configuration says); -1 when there is none.
int FirstSliceType(const uint8_t* p, int size, bool hevc, int lengthBytes) {
    auto typeAt = [&](int i) { return hevc ? (p[i] >> 1) & 0x3f : p[i] & 0x1f; };
    auto isSlice = [&](int type) { return hevc ? type < 32 : type >= 1 && type <= 5; };
    const bool startCodes =
        size >= 3 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (size >= 4 && p[2] == 0 && p[3] == 1));
    if (startCodes) {
        for (int i = 0; i + 3 < size; ++i) {
            if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
            const int type = typeAt(i + 3);
            if (isSlice(type)) return type;
            i += 2;
        }
        return -1;
    }
    for (int i = 0; lengthBytes > 0 && i + lengthBytes < size;) {
        int64_t length = 0;
        for (int k = 0; k < lengthBytes; ++k) length = length << 8 | p[i + k];
        i += lengthBytes;
        if (length <= 0 || length > size - i) return -1;
        const int type = typeAt(i);
        if (isSlice(type)) return type;
        i += int(length);
    }
    return -1;
}

}  // namespace

DecoderShare::~DecoderShare() {
    if (counted) budget::Leave();
}

// A reader with frame threads keeps them busy and its calling thread too (the
// conversion), and FFmpeg's own choice for one reader is a thread per core
// and one more. Fewer readers than cores get the cores divided among them and
// one more each (no more than FFmpeg's own choice would give); as many
// readers as cores or more decode each on its calling thread, with no frame
// threads to hand pictures over. Measured on 4 cores, each reader its own
// 720p H.264 file: 4 readers 2167 frames/s on one thread each, 2033 on two;
// 3 readers 1655 on one, 1734 on two; 2 readers 1500 on two, 1595 on three.
int ShareOfCores(int readers) {
    if (readers <= 1) return 0;
    if (readers >= Cores()) return 1;
    return std::min(Cores() / readers + 1, kMostThreads);
}

int ThreadsAtOpen(DecoderShare& share, int64_t pixels) {
    if (pixels < kThreadedPixels && share.pinned < 0) return share.threads = 1;  // a chosen count holds
    if (share.pinned < 0 && ffmpeg::DecoderThreads() > 0) share.pinned = ffmpeg::DecoderThreads();
    if (!share.counted) {
        budget::Join();
        share.counted = true;
    }
    const budget::Seats now = budget::Now();
    share.seen = now.generation;
    share.threads = share.pinned >= 0 ? share.pinned : ShareOfCores(now.readers);
    return share.threads;
}

bool BudgetMoved(const DecoderShare& share) {
    return share.counted && budget::Now().generation != share.seen;
}

int ThreadsNow(DecoderShare& share) {
    const budget::Seats now = budget::Now();
    const int wanted = share.pinned >= 0 ? share.pinned : ShareOfCores(now.readers);
    if (wanted != share.threads) {
        share.asked = now.generation;
        return wanted;
    }
    share.seen = now.generation;
    return -1;
}

void Settle(DecoderShare& share, int threads) {
    share.threads = threads;
    share.seen = share.asked;
}

bool CoresIdle(const DecoderShare& share, bool frameThreads) {
    return !frameThreads && (!share.counted || budget::Now().readers <= 1);
}

// Whether a decoder may stop before this keyframe packet and a new one start
// at it with the same pictures out: nothing from it on refers to a picture
// before it, and every picture before it is shown before any from it on. So
// for every packet of an intra-only codec, and for an H.264 or HEVC IDR
// picture (a new coded sequence); other keyframes (an H.264 I-picture that is
// no IDR, an HEVC CRA, MPEG-4) may have pictures after them that refer to the
// block before.
bool CleanCut(const AVCodecContext* c, const AVPacket* pkt) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(c->codec_id);
    if (d && (d->props & AV_CODEC_PROP_INTRA_ONLY)) return true;
    const bool hevc = c->codec_id == AV_CODEC_ID_HEVC;
    if (!hevc && c->codec_id != AV_CODEC_ID_H264) return false;
    // Length-prefixed: the configuration record names the prefix's size.
    int lengthBytes = 0;
    if (c->extradata && c->extradata[0] == 1) {
        if (!hevc && c->extradata_size >= 5) lengthBytes = (c->extradata[4] & 3) + 1;
        if (hevc && c->extradata_size >= 22) lengthBytes = (c->extradata[21] & 3) + 1;
    }
    const int type = FirstSliceType(pkt->data, pkt->size, hevc, lengthBytes);
    return hevc ? type == 19 || type == 20 : type == 5;  // IDR_W_RADL, IDR_N_LP; IDR
}

}  // namespace media
