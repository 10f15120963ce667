// Banded conversion with swscale: the main thread converts the first band and
// waits for helper threads that convert the others; or a thread of the
// converter's own converts the whole picture while the caller goes on (Begin,
// Finish). Each band goes straight into the caller's rows when the conversion
// is known to write exactly the pixels there, else through our scratch rows.
#include "platform/media/convert.h"
#include "platform/media/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace media {
namespace {

// Bands are used from this many pixels on, at most kMaxBands of them; band
// edges fall on multiples of 16 rows, which every chroma subsampling divides.
constexpr int64_t kBandedPixels = 640 * 360;
constexpr int kMaxBands = 4;
constexpr int kBandAlign = 16;

// Beside a decoder with frame threads, bands pay only while cores are free
// for them: reading 1080p in order, bands gained 17 % (H.264) and 30 %
// (MPEG-4) on 15 idle cores and lost 6 to 25 % on 4 or 8 cores or with the
// machine busy. So there the converter measures: now and then it times a
// few frames each way (the time from one conversion to the next, decoding
// included) and keeps the faster way until the next trial.
// On fewer cores than kBandsBesideCores bands beside frame threads are not
// tried at all: the trials themselves cost, and a choice made on a dozen
// frames was often the wrong one (720p on 4 cores, the converter choosing:
// H.264 3 % and MPEG-4 Part 2 13 % slower than one piece always; 1080p 3 %
// and 10 %).
constexpr int kTrialFrames = 12;
constexpr int kBandsBesideCores = 12;
constexpr int kKeepFrames = 300;
constexpr double kBandsMustGain = 0.97;  // bands cost cores: keep them only for a gain
constexpr double kLongestPeriod = 0.5;   // seconds; longer gaps are pauses or seeks

using Clock = std::chrono::steady_clock;

// Chooses, frame by frame, between bands and one piece by timing both.
struct BandChooser {
    enum Stage { TrialOnePiece, TrialBands, Keep };
    Stage stage = TrialOnePiece;
    int left = kTrialFrames;   // frames left in this stage
    bool lastBanded = false;   // how the previous frame was converted
    bool chosen = false;       // the way kept after the last trial
    bool started = false;
    Clock::time_point last;
    std::vector<double> periods[2];  // [banded]: periods of the current trial

    // Whether to convert this frame in bands.
    bool Next() {
        const Clock::time_point now = Clock::now();
        if (started && stage != Keep) {
            const double period = std::chrono::duration<double>(now - last).count();
            if (period < kLongestPeriod) periods[lastBanded].push_back(period);
        }
        started = true;
        last = now;
        if (--left < 0) Advance();
        lastBanded = stage == TrialBands || (stage == Keep && chosen);
        return lastBanded;
    }

    void Advance() {
        if (stage == TrialOnePiece) {
            stage = TrialBands;
            left = kTrialFrames;
        } else if (stage == TrialBands) {
            const double one = Median(periods[0]), bands = Median(periods[1]);
            chosen = one > 0 && bands > 0 && bands < one * kBandsMustGain;
            stage = Keep;
            left = kKeepFrames;
        } else {
            stage = TrialOnePiece;
            left = kTrialFrames;
            periods[0].clear();
            periods[1].clear();
        }
    }

    static double Median(std::vector<double>& v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
};

// Same-size conversions that were measured (every width 1..300 and common
// large ones, destination rows at every alignment, either pitch sign) to write
// nothing outside each row's pixels and to give the bytes the scratch rows
// give, when the width is a multiple of the count here. swscale's vector code
// works on 16 or 32 pixels at a time and, for other widths, writes up to 63
// bytes past the end of a row and rounds differently. Formats not listed
// always go through the scratch rows.
struct DirectWidth {
    AVPixelFormat source;
    int multiple;
};
const DirectWidth kDirectWidths[] = {
    {AV_PIX_FMT_YUV420P, 16}, {AV_PIX_FMT_YUVJ420P, 16}, {AV_PIX_FMT_YUV422P, 16},
    {AV_PIX_FMT_YUVJ422P, 16}, {AV_PIX_FMT_YUV444P, 16}, {AV_PIX_FMT_YUVJ444P, 16},
    {AV_PIX_FMT_YUV410P, 16}, {AV_PIX_FMT_NV12, 16},    {AV_PIX_FMT_YUYV422, 16},
    {AV_PIX_FMT_GBRP, 16},    {AV_PIX_FMT_BGR0, 16},    {AV_PIX_FMT_BGRA, 16},
    {AV_PIX_FMT_PAL8, 16},    {AV_PIX_FMT_GRAY8, 16},   {AV_PIX_FMT_BGR24, 32},
    {AV_PIX_FMT_RGB24, 32},
};

// Whether bands give the bytes a conversion of the whole picture gives. Each
// band is a picture of its own to swscale, so a vertical filter at a band's
// edge sees the edge, not the rows beyond it: so for chroma subsampled in
// height (10-bit 4:2:0 differed by up to 143 levels on the rows at band
// edges), but for 8-bit planar 4:2:0 of even height, whose unscaled road
// repeats each chroma row and so reads across no edge (edges fall on
// multiples of 16 rows).
bool BandsExact(int source, int32_t height) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(source));
    if (!d) return false;
    if (d->log2_chroma_h == 0) return true;
    return (source == AV_PIX_FMT_YUV420P || source == AV_PIX_FMT_YUVJ420P) && height % 2 == 0;
}

struct OurFormat {
    AVPixelFormat ffmpeg;
    int bytes;
};
// One row per PixelFormat value, in its order: the VelImage formats, then
// the 16-bit ones.
#define VEL_FFMPEG_ROW(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    {avFormat, channels},
const OurFormat kOurFormats[] = {
    VEL_PIXEL_FORMATS(VEL_FFMPEG_ROW)
    {AV_PIX_FMT_RGB48LE, 6},  // RGB48
    {AV_PIX_FMT_BGR48LE, 6},  // BGR48
};
#undef VEL_FFMPEG_ROW
static_assert(sizeof kOurFormats / sizeof kOurFormats[0] == size_t(PixelFormat::Last) + 1,
              "one row per PixelFormat");

// The 8-bit destination formats, the VelImage ones: the measurements of
// direct conversion and of bands covered these only.
#define VEL_COUNT_ROW(...) +1
constexpr int kMeasuredFormats = 0 VEL_PIXEL_FORMATS(VEL_COUNT_ROW);
#undef VEL_COUNT_ROW

bool IsDestination(AVPixelFormat f) {
    for (int i = 0; i < kMeasuredFormats; ++i)
        if (kOurFormats[i].ffmpeg == f) return true;
    return false;
}

// The most bytes a pixel of ours takes, for the scratch rows.
constexpr int kMostPixelBytes = 6;

// The YUV matrix and range a frame's tags name; see ColourOf.
struct Colour {
    int matrix = SWS_CS_DEFAULT;
    int fullRange = 0;
    bool operator!=(const Colour& o) const { return matrix != o.matrix || fullRange != o.fullRange; }
};

Colour ColourOf(const AVFrame* f) {
    return Colour{FrameMatrix(f), FrameFullRange(f) ? 1 : 0};
}

struct Band {
    ffmpeg::SwsPtr sws;
    int32_t y0 = 0;
    int32_t y1 = 0;
    bool ok = true;
    // What sws was made for. sws_getCachedContext cannot be used: it rebuilds
    // the context on every call for the full-range (JPEG) formats, whose
    // names it changes inside.
    int srcWidth = 0, srcRows = 0, srcFormat = -1, dstFormat = -1;
    Colour colour;
};

struct BufferFreer {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

// The 16-bit conversion's context and the destination frame it is given.
struct Deep {
    ffmpeg::SwsPtr sws;
    ffmpeg::FramePtr out;
    std::unique_ptr<AVBufferRef, BufferFreer> keep;
    int srcFormat = -1, dstFormat = -1;
    Colour colour;
    bool colourSet = false;
};

}  // namespace

AVPixelFormat FfmpegFormat(PixelFormat format) { return kOurFormats[int(format)].ffmpeg; }

int PixelBytes(PixelFormat format) { return kOurFormats[int(format)].bytes; }

bool IsYuvFormat(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && d->nb_components >= 3 && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

bool IsJpegFormat(AVPixelFormat f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

int FrameMatrix(const AVFrame* frame) {
    // swscale has coefficients for the matrices 1 to 10 but 8 (YCgCo);
    // BT.2020's constant-luminance matrix gets the non-constant one's.
    const int spc = frame->colorspace;
    const bool known = spc >= AVCOL_SPC_BT709 && spc <= AVCOL_SPC_BT2020_CL &&
                       spc != AVCOL_SPC_UNSPECIFIED && spc != AVCOL_SPC_RESERVED &&
                       spc != AVCOL_SPC_YCGCO;
    return known ? spc : SWS_CS_DEFAULT;
}

bool FrameFullRange(const AVFrame* frame) {
    return frame->color_range == AVCOL_RANGE_JPEG || IsJpegFormat(AVPixelFormat(frame->format));
}

void SetSwsColour(SwsContext* sws, int matrix, int srcFull, int dstFull) {
    int *inv = nullptr, *table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (!sws || sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness,
                                         &contrast, &saturation) < 0)
        return;
    // The same matrix on both sides: a different one would make swscale
    // convert between matrices for a YUV or grey destination.
    const int* coefficients = sws_getCoefficients(matrix);
    sws_setColorspaceDetails(sws, coefficients, srcFull >= 0 ? srcFull : srcRange, coefficients,
                             dstFull >= 0 ? dstFull : dstRange, brightness, contrast, saturation);
}

struct Converter::State {
    int32_t width;
    int32_t height;
    int scratchPitch;
    bool allowDirect = true;
    bool allowBands = true;
    bool measure = false;        // beside frame threads: bands only while they pay
    bool bandsBeside = false;    // and only on a machine of many cores
    BandChooser chooser;
    uint8_t* scratch = nullptr;  // rows of every band, one spare row after each band
    std::vector<Band> bands;
    Band whole;                  // for a picture of another size, scaled in one piece
    Deep deep;                   // the 16-bit formats (ConvertDeep)

    // The job of the current generation, read by the helpers.
    const AVFrame* frame = nullptr;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int bytesPerPixel = 0;
    uint8_t* rows = nullptr;
    ptrdiff_t pitch = 0;
    bool direct = false;  // the current job goes straight into rows

    std::vector<std::thread> helpers;
    std::thread background;       // converts the picture Begin gives, in one piece
    bool backgroundBusy = false;  // it has a picture to convert
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t generation = 0;
    int pending = 0;
    bool quit = false;

    uint8_t* BandScratch(size_t k) const {
        return scratch + ptrdiff_t(bands[k].y0 + int32_t(k)) * scratchPitch;
    }

    void SetJob(const AVFrame* frame, AVPixelFormat format, int bytesPerPixel, uint8_t* rows,
                ptrdiff_t pitch, bool direct);
    Band& OnePiece();
    void RunBand(Band& band, uint8_t* out, bool split);
    void HelperLoop(size_t k);
    bool ConvertDeep(const AVFrame* f, AVPixelFormat to, uint8_t* rows, ptrdiff_t pitch);
    void BackgroundLoop();
};

// The 16-bit formats, same size: straight into the caller's rows, on
// swscale's own slice threads for a large picture. swscale's C code for
// 48-bit RGB writes exactly each row's pixels at any alignment, and its
// slices each see the whole source picture, so the bytes are those of one
// piece through the scratch rows (measured: 4:2:0 and 4:2:2 10-bit, widths
// 66 to 1920, odd ones too, one to four threads). False, with nothing
// written, where this way cannot be taken; the caller then converts as before.
bool Converter::State::ConvertDeep(const AVFrame* f, AVPixelFormat to, uint8_t* rows, ptrdiff_t pitch) {
    if (!allowDirect || pitch <= 0 || pitch > INT_MAX || f->width != width || f->height != height)
        return false;
    if (!deep.out) {
        deep.out.reset(av_frame_alloc());
        // swscale keeps a reference to the destination's buffer while it
        // works; the caller's rows are not one, so a small buffer of ours
        // stands for them (the frame's data pointers are the rows).
        deep.keep.reset(av_buffer_alloc(1));
        if (!deep.out || !deep.keep) return false;
    }
    const bool yuv = IsYuvFormat(AVPixelFormat(f->format));
    const Colour colour = yuv ? ColourOf(f) : Colour{};
    if (!deep.sws || deep.srcFormat != f->format || deep.dstFormat != to) {
        deep.sws.reset(sws_alloc_context());
        SwsContext* c = deep.sws.get();
        const int threads = int64_t(width) * height >= kBandedPixels ? std::clamp(av_cpu_count(), 1, kMaxBands) : 1;
        if (!c || av_opt_set_int(c, "srcw", width, 0) < 0 || av_opt_set_int(c, "srch", height, 0) < 0 ||
            av_opt_set_int(c, "src_format", f->format, 0) < 0 || av_opt_set_int(c, "dstw", width, 0) < 0 ||
            av_opt_set_int(c, "dsth", height, 0) < 0 || av_opt_set_int(c, "dst_format", to, 0) < 0 ||
            av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0 ||
            sws_init_context(c, nullptr, nullptr) < 0) {
            deep.sws.reset();
            return false;
        }
        deep.srcFormat = f->format;
        deep.dstFormat = to;
        deep.colourSet = false;
    }
    if (yuv && (!deep.colourSet || deep.colour != colour)) {
        SetSwsColour(deep.sws.get(), colour.matrix, colour.fullRange, -1);
        deep.colour = colour;
        deep.colourSet = true;
    }
    AVFrame* out = deep.out.get();
    out->width = width;
    out->height = height;
    out->format = to;
    out->data[0] = rows;
    out->linesize[0] = int(pitch);
    out->buf[0] = deep.keep.get();
    const int done = sws_scale_frame(deep.sws.get(), out, f);
    out->buf[0] = nullptr;  // ours, not the frame's
    out->data[0] = nullptr;
    return done >= 0;
}

void Converter::State::SetJob(const AVFrame* f, AVPixelFormat fmt, int bpp, uint8_t* r, ptrdiff_t p,
                              bool d) {
    frame = f;
    format = fmt;
    bytesPerPixel = bpp;
    rows = r;
    pitch = p;
    direct = d;
}

// The band that covers the whole picture.
Band& Converter::State::OnePiece() {
    Band& one = bands.size() == 1 ? bands[0] : whole;
    one.y0 = 0;
    one.y1 = height;
    return one;
}

// Converts rows y0..y1 of the output through `out`; with split, the band is
// the same rows of the frame, handed to swscale as a picture of its own.
void Converter::State::RunBand(Band& band, uint8_t* out, bool split) {
    const AVFrame* f = frame;
    const int32_t rowsOut = band.y1 - band.y0;
    const uint8_t* src[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    int srcRows = f->height;
    if (split) {
        // Same size: the band is rows y0..y1 of the frame, a picture of its own.
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
        for (int p = 0; p < 4 && src[p]; ++p) {
            if (p == 1 && d && (d->flags & AV_PIX_FMT_FLAG_PAL)) break;  // the palette
            const int shift = (p == 1 || p == 2) && d ? d->log2_chroma_h : 0;
            src[p] += ptrdiff_t(band.y0 >> shift) * f->linesize[p];
        }
        srcRows = rowsOut;
    }
    const bool yuv = IsYuvFormat(AVPixelFormat(f->format));
    const Colour colour = yuv ? ColourOf(f) : Colour{};
    bool fresh = false;
    if (!band.sws || band.srcWidth != f->width || band.srcRows != srcRows ||
        band.srcFormat != f->format || band.dstFormat != format) {
        band.sws.reset(sws_getContext(f->width, srcRows, AVPixelFormat(f->format), width, rowsOut,
                                      format, SWS_BILINEAR, nullptr, nullptr, nullptr));
        band.srcWidth = f->width;
        band.srcRows = srcRows;
        band.srcFormat = f->format;
        band.dstFormat = format;
        fresh = true;
    }
    band.ok = false;
    if (!band.sws) return;
    if (yuv && (fresh || band.colour != colour))
        SetSwsColour(band.sws.get(), colour.matrix, colour.fullRange, -1);
    band.colour = colour;
    if (direct) {
        uint8_t* dst[4] = {rows + ptrdiff_t(band.y0) * pitch, nullptr, nullptr, nullptr};
        int dstStride[4] = {int(pitch), 0, 0, 0};
        band.ok = sws_scale(band.sws.get(), src, f->linesize, 0, srcRows, dst, dstStride) == rowsOut;
        return;
    }
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    int dstStride[4] = {scratchPitch, 0, 0, 0};
    if (sws_scale(band.sws.get(), src, f->linesize, 0, srcRows, dst, dstStride) != rowsOut) return;
    const size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
    for (int32_t r = 0; r < rowsOut; ++r)
        std::memcpy(rows + ptrdiff_t(band.y0 + r) * pitch, out + ptrdiff_t(r) * scratchPitch, rowBytes);
    band.ok = true;
}

void Converter::State::HelperLoop(size_t k) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return quit || generation != seen; });
            if (quit) return;
            seen = generation;
        }
        RunBand(bands[k], BandScratch(k), true);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (--pending == 0) done.notify_one();
        }
    }
}

void Converter::State::BackgroundLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return quit || backgroundBusy; });
            if (quit) return;
        }
        RunBand(OnePiece(), scratch, false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            backgroundBusy = false;
        }
        done.notify_all();
    }
}

Converter::Converter(int32_t width, int32_t height, bool coresIdle)
    : state_(new (std::nothrow) State) {
    if (!state_) return;
    State& s = *state_;
    s.width = width;
    s.height = height;
    int count = 1;
    s.measure = !coresIdle;
    s.bandsBeside = av_cpu_count() >= kBandsBesideCores;
    if (int64_t(width) * height >= kBandedPixels) {
        count = std::clamp(av_cpu_count(), 1, kMaxBands);
        count = std::min(count, std::max(1, height / (4 * kBandAlign)));
    }
    const int32_t step = (height / count + kBandAlign - 1) / kBandAlign * kBandAlign;
    for (int32_t y = 0; y < height; y += step) {
        s.bands.emplace_back();
        s.bands.back().y0 = y;
        s.bands.back().y1 = std::min(height, y + step);
    }
    if (s.bands.empty()) {
        s.bands.emplace_back();
        s.bands.back().y1 = height;
    }
    // kMostPixelBytes per pixel, 64 bytes to spare after every row and a
    // spare row after every band.
    s.scratchPitch = (width * kMostPixelBytes + 64 + 63) / 64 * 64;
    const size_t bytes = size_t(s.scratchPitch) * size_t(height + int32_t(s.bands.size()) + 1) + 256;
    s.scratch = static_cast<uint8_t*>(av_malloc(bytes));
}

Converter::~Converter() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->helpers) t.join();
    if (state_->background.joinable()) state_->background.join();
    av_free(state_->scratch);
}

bool Converter::ok() const { return state_ && state_->scratch; }

void Converter::AllowDirect(bool allow) {
    if (state_) state_->allowDirect = allow;
}

void Converter::AllowBands(bool allow) {
    if (state_) state_->allowBands = allow;
}

void Converter::SetCoresIdle(bool coresIdle) {
    if (!state_ || state_->measure == !coresIdle) return;
    state_->measure = !coresIdle;
    state_->chooser = BandChooser{};
}

bool Converter::Direct(int sourceFormat, int32_t sourceWidth, int32_t sourceHeight,
                       AVPixelFormat format) const {
    if (!ok() || !state_->allowDirect || !IsDestination(format)) return false;
    if (sourceWidth != state_->width || sourceHeight != state_->height) return false;
    for (const DirectWidth& d : kDirectWidths)
        if (d.source == sourceFormat) return state_->width % d.multiple == 0;
    return false;
}

bool Converter::Convert(const AVFrame* frame, AVPixelFormat format, int bytesPerPixel,
                        uint8_t* rows, ptrdiff_t pitch) {
    if (!ok()) return false;
    State& s = *state_;
    s.SetJob(frame, format, bytesPerPixel, rows, pitch,
             pitch >= INT_MIN && pitch <= INT_MAX &&
                 Direct(frame->format, frame->width, frame->height, format));
    if (!IsDestination(format) && s.ConvertDeep(frame, format, rows, pitch)) return true;
    if (s.bands.size() == 1 || !s.allowBands || !IsDestination(format) || frame->width != s.width ||
        frame->height != s.height || !BandsExact(frame->format, frame->height) ||
        (s.measure && (!s.bandsBeside || !s.chooser.Next()))) {
        Band& one = s.OnePiece();
        s.RunBand(one, s.scratch, false);
        return one.ok;
    }
    if (s.helpers.size() + 1 < s.bands.size()) {
        try {
            for (size_t k = s.helpers.size() + 1; k < s.bands.size(); ++k)
                s.helpers.emplace_back(&State::HelperLoop, &s, k);
        } catch (...) {
            // No threads to be had: the main thread converts every band.
        }
    }
    const size_t helped = s.helpers.size();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.pending = int(helped);
        ++s.generation;
    }
    s.wake.notify_all();
    s.RunBand(s.bands[0], s.BandScratch(0), true);
    for (size_t k = helped + 1; k < s.bands.size(); ++k) s.RunBand(s.bands[k], s.BandScratch(k), true);
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.done.wait(lock, [&] { return s.pending == 0; });
    }
    for (const Band& b : s.bands)
        if (!b.ok) return false;
    return true;
}

bool Converter::Begin(const AVFrame* frame, AVPixelFormat format, int bytesPerPixel, uint8_t* rows,
                      ptrdiff_t pitch) {
    if (!ok()) return false;
    State& s = *state_;
    s.SetJob(frame, format, bytesPerPixel, rows, pitch,
             pitch >= INT_MIN && pitch <= INT_MAX &&
                 Direct(frame->format, frame->width, frame->height, format));
    if (!s.background.joinable()) {
        try {
            s.background = std::thread(&State::BackgroundLoop, &s);
        } catch (...) {
            // No thread to be had: converted here, and Finish only answers.
            s.RunBand(s.OnePiece(), s.scratch, false);
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.backgroundBusy = true;
    }
    s.wake.notify_all();
    return true;
}

bool Converter::Finish() {
    if (!ok()) return false;
    State& s = *state_;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.done.wait(lock, [&] { return !s.backgroundBusy; });
    }
    return s.OnePiece().ok;
}

}  // namespace media
