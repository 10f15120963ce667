// The compressor table: four-character codes to FFmpeg encoders.
#include "platform/avifile/avifile_write_codecs.h"

#include <cctype>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/convert.h"

namespace avifile_write {
namespace {

using Q = QualityScale;
constexpr AVPixelFormat kBest = AV_PIX_FMT_NONE;

// Rows in dialog order. The code is also the tag written into the file, so
// other players recognise the stream; the uncompressed row writes BI_RGB (0).
const Compressor kCompressors[] = {
    // Bottom-up BI_RGB rows, as AVI players expect them; "DIB " is the same.
    {0, {nullptr}, AV_PIX_FMT_BGR24, Q::None, "Full frames (uncompressed)"},
    {MakeFourCC('M', 'J', 'P', 'G'), {"mjpeg"}, AV_PIX_FMT_YUVJ420P, Q::QScale, "Motion JPEG"},
    {MakeFourCC('X', 'V', 'I', 'D'), {"mpeg4", "libxvid"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Part 2 (Xvid)"},
    {MakeFourCC('D', 'I', 'V', 'X'), {"mpeg4", "libxvid"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Part 2 (DivX)"},
    {MakeFourCC('D', 'X', '5', '0'), {"mpeg4", "libxvid"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Part 2 (DivX 5)"},
    {MakeFourCC('F', 'M', 'P', '4'), {"mpeg4", "libxvid"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Part 2 (FFmpeg)"},
    // H.264 in AVI: Annex B packets, no B-frames, so positions stay in order.
    {MakeFourCC('H', '2', '6', '4'), {"libx264", "libopenh264"}, AV_PIX_FMT_YUV420P, Q::Crf,
     "H.264"},
    {MakeFourCC('X', '2', '6', '4'), {"libx264", "libopenh264"}, AV_PIX_FMT_YUV420P, Q::Crf,
     "H.264 (x264)"},
    {MakeFourCC('A', 'V', 'C', '1'), {"libx264", "libopenh264"}, AV_PIX_FMT_YUV420P, Q::Crf,
     "H.264 (AVC1)"},
    // Lossless, RGB kept exactly.
    {MakeFourCC('F', 'F', 'V', '1'), {"ffv1"}, AV_PIX_FMT_BGR0, Q::None, "FFV1 lossless"},
    {MakeFourCC('H', 'F', 'Y', 'U'), {"huffyuv"}, AV_PIX_FMT_RGB24, Q::None, "Huffyuv lossless"},
    {MakeFourCC('F', 'F', 'V', 'H'), {"ffvhuff"}, AV_PIX_FMT_RGB24, Q::None,
     "Huffyuv FFmpeg variant lossless"},
    {MakeFourCC('Z', 'M', 'B', 'V'), {"zmbv"}, AV_PIX_FMT_BGR0, Q::None,
     "Zip Motion Blocks Video lossless"},
    {MakeFourCC('M', 'P', 'N', 'G'), {"png"}, AV_PIX_FMT_RGB24, Q::None, "PNG frames lossless"},
    {MakeFourCC('U', 'L', 'R', 'G'), {"utvideo"}, AV_PIX_FMT_GBRP, Q::None, "Ut Video RGB lossless"},
    {MakeFourCC('M', 'A', 'G', 'Y'), {"magicyuv"}, AV_PIX_FMT_GBRP, Q::None, "MagicYUV lossless"},
    {MakeFourCC('M', 'J', 'L', 'S'), {"jpegls"}, AV_PIX_FMT_BGR24, Q::None, "JPEG-LS lossless"},
    // Older lossy compressors.
    {MakeFourCC('C', 'V', 'I', 'D'), {"cinepak"}, AV_PIX_FMT_RGB24, Q::None, "Cinepak"},
    // Video-1 takes 15-bit RGB only.
    {MakeFourCC('M', 'S', 'V', 'C'), {"msvideo1"}, AV_PIX_FMT_RGB555LE, Q::None,
     "Microsoft Video 1"},
    {MakeFourCC('C', 'R', 'A', 'M'), {"msvideo1"}, AV_PIX_FMT_RGB555LE, Q::None,
     "Microsoft Video 1 (CRAM)"},
    {MakeFourCC('M', 'P', '4', '2'), {"msmpeg4v2"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Microsoft variant 2"},
    {MakeFourCC('M', 'P', '4', '3'), {"msmpeg4"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Microsoft variant 3"},
    {MakeFourCC('D', 'I', 'V', '3'), {"msmpeg4"}, AV_PIX_FMT_YUV420P, Q::QScale,
     "MPEG-4 Microsoft variant 3 (DivX 3)"},
    {MakeFourCC('W', 'M', 'V', '1'), {"wmv1"}, AV_PIX_FMT_YUV420P, Q::QScale, "Windows Media Video 7"},
    {MakeFourCC('W', 'M', 'V', '2'), {"wmv2"}, AV_PIX_FMT_YUV420P, Q::QScale, "Windows Media Video 8"},
    {MakeFourCC('M', 'P', 'G', '1'), {"mpeg1video"}, AV_PIX_FMT_YUV420P, Q::QScale, "MPEG-1 video"},
    {MakeFourCC('M', 'P', 'G', '2'), {"mpeg2video"}, AV_PIX_FMT_YUV420P, Q::QScale, "MPEG-2 video"},
    {MakeFourCC('A', 'S', 'V', '1'), {"asv1"}, AV_PIX_FMT_YUV420P, Q::QScale, "ASUS V1"},
    {MakeFourCC('A', 'S', 'V', '2'), {"asv2"}, AV_PIX_FMT_YUV420P, Q::QScale, "ASUS V2"},
};

// Taken from the array itself, so adding or removing a row needs no second edit.
constexpr int kCount = int(sizeof kCompressors / sizeof kCompressors[0]);

// What we convert YUV with: BT.601, the matrix swscale and players assume
// for untagged video.
constexpr AVColorSpace kMatrix = AVCOL_SPC_SMPTE170M;

// Folds each of the four bytes on its own and puts it back in the same place, so "xvid" becomes
// "XVID". Digits and spaces stay as they are, and a zero code stays zero.
FOURCC Upper(FOURCC code) {
    FOURCC out = 0;
    for (int i = 0; i < 4; ++i) {
        // The mask keeps the value within 0 to 255, the range toupper accepts apart from EOF.
        const int c = int((code >> (8 * i)) & 0xFF);
        out |= FOURCC(std::toupper(c) & 0xFF) << (8 * i);
    }
    return out;
}

}  // namespace

// The result points into the static table, so it stays valid and is not to be freed. Its code is
// the upper-case spelling; a caller that wants the letters as given must keep its own copy, as the
// dialog does. A match does not mean that an encoder exists here.
const Compressor* FindCompressor(FOURCC code) {
    const FOURCC wanted = Upper(code);
    // The uncompressed row must stay first in the table for this to hold. "DIB " has no row of its
    // own, so the loop below would answer null for it; "dib " also lands here, since the case is
    // folded already.
    if (wanted == 0 || wanted == MakeFourCC('D', 'I', 'B', ' ')) return &kCompressors[0];
    for (const Compressor& row : kCompressors)
        if (row.code == wanted) return &row;
    return nullptr;
}

// Order in the row is preference: for XVID, "mpeg4" is tried first and "libxvid" only if that is
// not found.
const AVCodec* FindEncoder(const Compressor& row) {
    for (const char* name : row.encoders) {
        // Slots a row leaves out are null, so the first null ends the list; for the uncompressed
        // row that is at once.
        if (name == nullptr) break;
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name)) return codec;
    }
    return nullptr;
}

// The first slot is tested separately because FindEncoder answers null both for the uncompressed
// row and for a missing encoder.
bool CompressorAvailable(const Compressor& row) {
    return row.encoders[0] == nullptr || FindEncoder(row) != nullptr;
}

// Rows are listed whether or not their encoder exists, so callers filter with CompressorAvailable.
// The dialog relies on index 0 being the uncompressed row.
const Compressor* Compressors(int* count) {
    *count = kCount;
    return kCompressors;
}

// Reads from the low byte up, the order MakeFourCC packs: 0x34363248 gives "H264".
void CodeText(FOURCC code, char text[5]) {
    if (code == 0) code = MakeFourCC('D', 'I', 'B', ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (8 * i)) & 0xFF);
        // The cast matters where char is signed: a byte above 127 would reach isprint as a
        // negative number, which is undefined.
        text[i] = std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    text[4] = '\0';
}

// Reads pix_fmt, so that must be set before the call.
void TagColour(AVCodecContext* encoder) {
    if (!media::IsYuvFormat(encoder->pix_fmt)) return;
    encoder->colorspace = kMatrix;
    encoder->color_range =
        media::IsJpegFormat(encoder->pix_fmt) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// Call after TagColour: the range is read back from the encoder, and one still unspecified would
// be converted as limited, even for a JPEG format.
void ConvertAsTagged(SwsContext* scaler, const AVCodecContext* encoder) {
    if (!media::IsYuvFormat(encoder->pix_fmt)) return;
    media::SetSwsColour(scaler, kMatrix, -1, encoder->color_range == AVCOL_RANGE_JPEG);
}

}  // namespace avifile_write
