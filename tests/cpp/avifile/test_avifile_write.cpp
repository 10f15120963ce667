// The writing half of the AVI service and the writer's state rules, read back
// with the reading half of the service.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/failure.h"
#include "platform/avifile/avifile.h"
#include "platform/dib.h"
#include "platform/media/media.h"
#include "platform/avi/avi_writer.h"

namespace {

// Drives the AVI writing calls against real files in the temporary folder and then opens the
// results through the reading calls or media::Open to see what arrived. A write goes through a
// fixed chain: open a file, create a stream, optionally wrap it for compression, set a format,
// write frames at rising positions, release. The file is finished by the last release, so the
// read-back comes after the releases, often by closing an inner block that holds a Session. Later
// tests use the AVIWriterState layer on top of the same calls. Cases that drop root or limit file
// size run in a forked child, which reports through its exit code.
constexpr FOURCC kMJPG = MakeFourCC('M', 'J', 'P', 'G');

// The process id keeps test programs that run side by side apart: with id 1234 and no TMPDIR,
// "read.avi" becomes "/tmp/avw_1234_read.avi". Within one process the same name gives the same
// path again, so two files alive at once need different names.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/avw_" + std::to_string(getpid()) + "_" + name;
}

// Reserves a name and creates nothing; whatever lies there at scope exit is removed, and a missing
// file is no error. Declare it before a Session or writer of the same scope, since destruction
// runs in reverse and the file must be finished before it goes. A forked child that ends with
// _exit skips this destructor, so the parent still finds the file.
struct TempFile {
    std::string path;
    explicit TempFile(const char* name) : path(TempPath(name)) {}
    ~TempFile() { std::remove(path.c_str()); }
};

// A negative height is passed on as it is: in a DIB header it means that the rows run top-down.
BITMAPINFOHEADER Dib24(LONG width, LONG height) { return DibHeader(width, height, 24); }

// The frame rate is the fraction rate / scale, so 30000 and 1001 stand for about 29.97 frames a
// second. Fields not set here stay zero.
AVISTREAMINFOA VideoInfo(DWORD rate, DWORD scale, LONG width, LONG height) {
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.dwRate = rate;
    info.dwScale = scale;
    info.rcFrame = RECT{0, 0, width, height};
    return info;
}

// Asks for a key frame at every frame and a quality of 9000 on a scale that ends at 10000;
// WriteClip overrides both. A code of 0 is what the tests pass for uncompressed frames.
AVICOMPRESSOPTIONS Options(FOURCC code) {
    AVICOMPRESSOPTIONS o{};
    o.fccType = streamtypeVIDEO;
    o.fccHandler = code;
    o.dwKeyFrameEvery = 1;
    o.dwQuality = 9000;
    o.dwFlags = AVICOMPRESSF_VALID;
    return o;
}

// The stream information our reader finds in a finished file.
bool ReadInfo(const std::string& path, AVISTREAMINFOA* info) {
    PAVISTREAM stream = nullptr;
    if (AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr) !=
        AVIERR_OK)
        return false;
    // The result is kept instead of returned at once, so that the stream is released whether or
    // not the information could be read.
    const bool ok = AVIStreamInfoA(stream, info, sizeof *info) == AVIERR_OK;
    AVIStreamRelease(stream);
    return ok;
}

// A file with one compressed stream set up for width x height frames.
struct Session {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    PAVISTREAM compressed = nullptr;
    std::vector<uint8_t> frame;

    // The calls must come in this order, as each takes what the one before it made. They are
    // checked with EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor; a failed step is therefore reported and the next one still runs.
    Session(const std::string& path, FOURCC code, LONG width, LONG height) {
        EXPECT_EQ(AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
        AVISTREAMINFOA info = VideoInfo(25, 1, width, height);
        EXPECT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);
        AVICOMPRESSOPTIONS options = Options(code);
        EXPECT_EQ(AVIMakeCompressedStream(&compressed, stream, &options, nullptr), AVIERR_OK);
        BITMAPINFOHEADER format = Dib24(width, height);
        EXPECT_EQ(AVIStreamSetFormat(compressed, 0, &format, sizeof format), AVIERR_OK);
        // One frame of constant grey, padded rows included: 8 x 8 pixels need 24 bytes a row and
        // 192 in total. The height is cast to an unsigned type, so a Session takes positive
        // heights, meaning bottom-up rows.
        frame.assign(size_t(DibStride(width, 24)) * size_t(height), 0x40);
    }
    // With the default of -1 the whole frame buffer is offered; another count lets a test claim a
    // different length. The result is handed back unchecked, because some tests expect the write
    // to fail.
    HRESULT Write(LONG position, LONG bytes = -1) {
        return AVIStreamWrite(compressed, position, 1, frame.data(),
                              bytes < 0 ? LONG(frame.size()) : bytes, AVIIF_KEYFRAME, nullptr,
                              nullptr);
    }
    // Dropping the last reference finishes the file. Tests that read the file back in the same
    // process close the block around the Session first.
    ~Session() {
        AVIStreamRelease(stream);
        AVIStreamRelease(compressed);
        AVIFileRelease(file);
    }
};

TEST(AVIFileWrite, OpeningRefusesWhatItCannotCreate) {
    // Starts as a non-null junk value, so that the null check after the failed open proves that
    // the call itself cleared it.
    PAVIFILE file = reinterpret_cast<PAVIFILE>(1);
    EXPECT_EQ(AVIFileOpenA(&file, "/nonexistent-dir/x.avi", OF_WRITE | OF_CREATE, nullptr),
              AVIERR_FILEOPEN);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(AVIFileOpenA(&file, "", OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_EQ(AVIFileOpenA(&file, nullptr, OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_EQ(AVIFileOpenA(nullptr, "/tmp/x.avi", OF_WRITE | OF_CREATE, nullptr), AVIERR_BADPARAM);
    TempFile t("read.avi");
    // This entry point is for writing; reading goes through AVIStreamOpenFromFileA, as in
    // ReadInfo.
    EXPECT_EQ(AVIFileOpenA(&file, t.path.c_str(), OF_READ, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(AVIFileRelease(nullptr), 0u);
}

// Walks one file through refused calls, with a valid call after each group. The valid calls use
// the same objects, so the test also shows that a refusal leaves them usable.
TEST(AVIFileWrite, StreamsAndFormatsOutsideWhatTheServiceTakes) {
    TempFile t("bad.avi");
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, t.path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
    PAVISTREAM stream = nullptr;
    // The rate is the numerator of the frame rate, so 0 would mean no frames a second.
    AVISTREAMINFOA noRate = VideoInfo(0, 1, 8, 8);
    EXPECT_EQ(AVIFileCreateStreamA(file, &stream, &noRate), AVIERR_BADPARAM);
    AVISTREAMINFOA audio = VideoInfo(25, 1, 8, 8);
    audio.fccType = MakeFourCC('a', 'u', 'd', 's');
    EXPECT_EQ(AVIFileCreateStreamA(file, &stream, &audio), AVIERR_UNSUPPORTED);
    EXPECT_EQ(stream, nullptr);
    AVISTREAMINFOA info = VideoInfo(25, 1, 8, 8);
    ASSERT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);

    PAVISTREAM compressed = nullptr;
    AVICOMPRESSOPTIONS unknown = Options(MakeFourCC('A', 'B', 'C', 'D'));
    EXPECT_EQ(AVIMakeCompressedStream(&compressed, stream, &unknown, nullptr), AVIERR_UNSUPPORTED);
    AVICOMPRESSOPTIONS mjpg = Options(kMJPG);
    EXPECT_EQ(AVIMakeCompressedStream(&compressed, nullptr, &mjpg, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(compressed, nullptr);
    ASSERT_EQ(AVIMakeCompressedStream(&compressed, stream, &mjpg, nullptr), AVIERR_OK);

    // Rows of 8 pixels take 24 bytes, already a multiple of four, so this tight array of 192 bytes
    // is also exactly one padded DIB frame.
    uint8_t frame[8 * 8 * 3] = {};
    EXPECT_EQ(AVIStreamWrite(compressed, 0, 1, frame, sizeof frame, 0, nullptr, nullptr),
              AVIERR_BADFORMAT);  // no format yet
    struct {
        BITMAPINFOHEADER header;
        LONG size;
    } refused[] = {
        {Dib24(0, 8), 40},           // no width
        {Dib24(8, 0), 40},           // no height
        {Dib24(8, 8), 39},           // short record
        {Dib24(65536, 65536), 40},   // larger than any frame FFmpeg takes
        {Dib24(-8, 8), 40},
    };
    // The size is passed apart from the header, so the 39-byte case fails on the size alone, with
    // an otherwise good 8 x 8 header. None of these refusals may count as setting the format, or
    // the valid call below would fail.
    for (auto& r : refused)
        EXPECT_EQ(AVIStreamSetFormat(compressed, 0, &r.header, r.size), AVIERR_BADFORMAT)
            << r.header.biWidth << " x " << r.header.biHeight << ", " << r.size << " bytes";
    BITMAPINFOHEADER rgb32 = Dib24(8, 8);
    // Just the depth differs from the format accepted below, which ties the refusal to the 32
    // bits.
    rgb32.biBitCount = 32;
    EXPECT_EQ(AVIStreamSetFormat(compressed, 0, &rgb32, 40), AVIERR_BADFORMAT);
    BITMAPINFOHEADER format = Dib24(8, 8);
    ASSERT_EQ(AVIStreamSetFormat(compressed, 0, &format, 40), AVIERR_OK);
    // The format can be set once: the same valid header is refused the second time.
    EXPECT_EQ(AVIStreamSetFormat(compressed, 0, &format, 40), AVIERR_UNSUPPORTED);

    // Preset to -1 so that the 0 expected after the refused write must have been stored by the
    // call.
    LONG samples = -1, bytes = -1;
    EXPECT_EQ(AVIStreamWrite(compressed, 0, 1, frame, sizeof frame - 1, 0, &samples, &bytes),
              AVIERR_BADPARAM);  // shorter than one frame: never read past it
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(AVIStreamWrite(compressed, 0, 1, nullptr, sizeof frame, 0, nullptr, nullptr),
              AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamWrite(compressed, 0, 2, frame, sizeof frame, 0, nullptr, nullptr),
              AVIERR_BADPARAM);
    // The first accepted write is at position 3, which shows that positions may start late and
    // leave gaps. The refused writes before it used up no position.
    EXPECT_EQ(AVIStreamWrite(compressed, 3, 1, frame, sizeof frame, 0, &samples, &bytes),
              AVIERR_OK);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bytes, LONG(sizeof frame));
    EXPECT_EQ(AVIStreamWrite(compressed, 3, 1, frame, sizeof frame, 0, nullptr, nullptr),
              AVIERR_BADPARAM);  // positions only go forward
    EXPECT_EQ(AVIStreamWrite(nullptr, 4, 1, frame, sizeof frame, 0, nullptr, nullptr),
              AVIERR_UNSUPPORTED);
    EXPECT_EQ(AVIStreamSetFormat(nullptr, 0, &format, 40), AVIERR_UNSUPPORTED);

    // Released file first: it is finished when its last stream goes.
    EXPECT_EQ(AVIFileRelease(file), 1u);
    AVIStreamRelease(stream);
    AVIStreamRelease(compressed);
    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(t.path, &read));
    EXPECT_EQ(read.fccHandler, kMJPG);
    EXPECT_EQ(read.rcFrame.right, 8);
}

TEST(AVIFileWrite, PlainStreamTakesBottomUpDibRows) {
    TempFile t("plain.avi");
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, t.path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
    PAVISTREAM stream = nullptr;
    AVISTREAMINFOA info = VideoInfo(30000, 1001, 5, 3);
    ASSERT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);
    BITMAPINFOHEADER format = Dib24(5, 3);
    ASSERT_EQ(AVIStreamSetFormat(stream, 0, &format, 40), AVIERR_OK);
    // A row of 5 pixels has 15 bytes of colour and is padded to 16, so three rows take 48 bytes.
    std::vector<uint8_t> rows(16 * 3);
    // The largest value is 47 * 5 = 235, which fits in a byte, so no two bytes of the buffer are
    // equal and a shifted or swapped row cannot pass for the right one.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 5);
    for (LONG n = 0; n < 4; ++n)
        EXPECT_EQ(AVIStreamWrite(stream, n, 1, rows.data(), LONG(rows.size()), AVIIF_KEYFRAME,
                                 nullptr, nullptr),
                  AVIERR_OK);
    AVIStreamRelease(stream);
    AVIFileRelease(file);

    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(t.path, &read));
    EXPECT_EQ(read.dwLength, 4u);
    // Compares the two fractions by cross-multiplying, so the reader may report 30000/1001 in
    // another form with the same value.
    EXPECT_EQ(read.dwRate * 1001, read.dwScale * 30000);

    PAVISTREAM in = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&in, t.path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
              AVIERR_OK);
    PGETFRAME frames = AVIStreamGetFrameOpen(in, nullptr);
    ASSERT_NE(frames, nullptr);
    auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(frames, 2));
    ASSERT_NE(dib, nullptr);
    // The frame comes back as a packed DIB: a 40-byte header, then the rows at a stride of 16.
    // Just the 15 colour bytes of a row are compared, as the padding byte carries no picture.
    for (int r = 0; r < 3; ++r)  // same rows, in the same bottom-up order
        EXPECT_EQ(std::memcmp(dib + 40 + r * 16, rows.data() + r * 16, 15), 0) << "row " << r;
    AVIStreamGetFrameClose(frames);
    AVIStreamRelease(in);
}

// Frame rows that end where the readable memory ends: a page that may not be
// read follows the last byte, so a conversion that reads past the caller's
// buffer kills the test.
struct RowsAtPageEnd {
    size_t mapped = 0;
    uint8_t* base = nullptr;
    uint8_t* rows = nullptr;
    explicit RowsAtPageEnd(size_t bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages. With 4096-byte pages, 9216 bytes need 12288 readable ones, and
        // the mapping is 16384 long with the guard page. A count that is already a multiple of the
        // page size gets no extra page.
        const size_t readable = (bytes + page - 1) / page * page;
        mapped = readable + page;
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Leaves base and rows null: the destructor then unmaps nothing, and the test checks rows
        // before it writes to them.
        if (p == MAP_FAILED) return;
        base = static_cast<uint8_t*>(p);
        mprotect(base + readable, page, PROT_NONE);
        // Pushes the rows to the end of the readable part, so that the byte after the last row is
        // the first of the guard page. For 9216 bytes in 12288 they start 3072 bytes in.
        rows = base + readable - bytes;
    }
    ~RowsAtPageEnd() {
        if (base) munmap(base, mapped);
    }
};

TEST(AVIFileWrite, ConversionReadsNothingPastTheCallersRows) {
    // FFV1 keeps every pixel, so the frame read back shows rows put in the
    // wrong place; the others cover swscale's other input paths.
    const FOURCC codes[] = {MakeFourCC('F', 'F', 'V', '1'), kMJPG, MakeFourCC('X', 'V', 'I', 'D'),
                            MakeFourCC('H', 'F', 'Y', 'U')};
    for (FOURCC code : codes) {
        // Positive heights give bottom-up rows and negative ones top-down rows, which a converter
        // may walk from the other end. The odd and the very small heights reach the last rows
        // where there is no full pair or block of rows left.
        for (LONG height : {48L, 47L, 3L, 1L, -48L, -47L, -3L, -1L}) {
            SCOPED_TRACE(std::to_string(code) + " height " + std::to_string(height));
            // The sign belongs in the format header alone; the stream rectangle, the buffer size
            // and the loops use the plain number of rows.
            const LONG width = 64, rowsCount = height < 0 ? -height : height;
            // XVID is therefore tried with 48 and 47 rows in both directions and skipped for 3 and
            // 1.
            if (code == MakeFourCC('X', 'V', 'I', 'D') && rowsCount < 16) continue;
            TempFile t("edge.avi");
            PAVIFILE file = nullptr;
            ASSERT_EQ(AVIFileOpenA(&file, t.path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
            PAVISTREAM stream = nullptr, compressed = nullptr;
            AVISTREAMINFOA info = VideoInfo(25, 1, width, rowsCount);
            ASSERT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);
            AVICOMPRESSOPTIONS options = Options(code);
            ASSERT_EQ(AVIMakeCompressedStream(&compressed, stream, &options, nullptr), AVIERR_OK);
            BITMAPINFOHEADER format = Dib24(width, height);
            ASSERT_EQ(AVIStreamSetFormat(compressed, 0, &format, sizeof format), AVIERR_OK);
            // At 64 pixels a row is 192 bytes with no padding, so the last pixel ends on the last
            // readable byte. A width that needed padding would let a short overread go unnoticed.
            const size_t stride = size_t(DibStride(width, 24)), bytes = stride * size_t(rowsCount);
            RowsAtPageEnd frame(bytes);
            ASSERT_NE(frame.rows, nullptr);
            // The first term varies along a row and the second with the row number, so misplaced
            // rows show. The first byte of row 0 is 0; that of row 1 is (192 * 7) ^ 29, which is
            // 93 in the low eight bits.
            for (size_t i = 0; i < bytes; ++i) frame.rows[i] = uint8_t((i * 7) ^ (i / stride * 29));
            for (LONG n = 0; n < 2; ++n)
                EXPECT_EQ(AVIStreamWrite(compressed, n, 1, frame.rows, LONG(bytes), AVIIF_KEYFRAME,
                                         nullptr, nullptr),
                          AVIERR_OK);
            AVIStreamRelease(compressed);
            AVIStreamRelease(stream);
            AVIFileRelease(file);
            if (code != codes[0]) continue;
            PAVISTREAM in = nullptr;
            ASSERT_EQ(AVIStreamOpenFromFileA(&in, t.path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
                      AVIERR_OK);
            PGETFRAME frames = AVIStreamGetFrameOpen(in, nullptr);
            ASSERT_NE(frames, nullptr);
            auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(frames, 1));
            ASSERT_NE(dib, nullptr);
            for (LONG r = 0; r < rowsCount; ++r) {  // read back bottom-up
                // The reader returns bottom-up rows. Bottom-up input matches row for row; top-down
                // input is mirrored, so with height -48 the row read back as 0 is source row 47.
                const LONG source = height > 0 ? r : rowsCount - 1 - r;
                EXPECT_EQ(std::memcmp(dib + 40 + r * stride, frame.rows + source * stride, width * 3), 0)
                    << "row " << r;
            }
            AVIStreamGetFrameClose(frames);
            AVIStreamRelease(in);
        }
    }
}

TEST(AVIFileWrite, FailedWriteLeavesADroppedFrame) {
    TempFile t("drop.avi");
    {
        Session s(t.path, 0, 8, 8);
        EXPECT_EQ(s.Write(0), AVIERR_OK);
        // Arms one failure for the next stream write, here the one at position 1. The writes at 2
        // and 3 must still be accepted, so a failure neither ends the stream nor holds its
        // position back.
        AVIStreamFailNextWriteForTesting();
        EXPECT_EQ(s.Write(1), AVIERR_FILEWRITE);
        EXPECT_EQ(s.Write(2), AVIERR_OK);
        EXPECT_EQ(s.Write(3), AVIERR_OK);  // the hook fails one write only
    }
    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(t.path, &read));
    // The lost frame must not change the timing: the file still says 25 frames a second.
    EXPECT_EQ(read.dwRate, 25u);
    EXPECT_EQ(read.dwScale, 1u);
}

// Writes `count` frames of a moving ramp through a compressed stream.
void WriteClip(const std::string& path, FOURCC code, DWORD keyFrameEvery, DWORD quality,
               int count) {
    // At 32 pixels a row is 96 bytes, a multiple of four, so the buffer below needs no padding and
    // i / 96 is the row number.
    const LONG w = 32, h = 24;
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
    PAVISTREAM stream = nullptr, compressed = nullptr;
    AVISTREAMINFOA info = VideoInfo(25, 1, w, h);
    ASSERT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);
    AVICOMPRESSOPTIONS options = Options(code);
    options.dwKeyFrameEvery = keyFrameEvery;
    options.dwQuality = quality;
    ASSERT_EQ(AVIMakeCompressedStream(&compressed, stream, &options, nullptr), AVIERR_OK);
    BITMAPINFOHEADER format = Dib24(w, h);
    ASSERT_EQ(AVIStreamSetFormat(compressed, 0, &format, 40), AVIERR_OK);
    std::vector<uint8_t> rows(size_t(w) * 3 * h);
    for (int n = 0; n < count; ++n) {
        // The term with n shifts the pattern from frame to frame: byte 0 is 0 in frame 0 and 13 in
        // frame 1. Frames that differ give the encoder something to code between key frames.
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t((i * 7 + size_t(n) * 13) ^ (i / 96));
        // The flags are 0 and not AVIIF_KEYFRAME, so the key frames found later come from
        // dwKeyFrameEvery and not from a request made with the write.
        ASSERT_EQ(AVIStreamWrite(compressed, n, 1, rows.data(), LONG(rows.size()), 0, nullptr,
                                 nullptr),
                  AVIERR_OK);
    }
    AVIStreamRelease(compressed);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
}

TEST(AVIFileWrite, KeyFramesAndQualityReachTheEncoder) {
    const FOURCC codes[] = {MakeFourCC('X', 'V', 'I', 'D'), MakeFourCC('H', '2', '6', '4'),
                            MakeFourCC('M', 'S', 'V', 'C'), MakeFourCC('C', 'V', 'I', 'D')};
    TempFile t("keys.avi");
    for (FOURCC code : codes) {
        // A FourCC holds its first character in the lowest byte, so taking the bytes from low to
        // high spells the code for the failure messages.
        const char text[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
        // A key frame every 3 frames over 7 frames falls on frames 0, 3 and 6, hence the pattern
        // K__K__K. Seven frames are the fewest that show two full intervals and the key frame
        // after them.
        WriteClip(t.path, code, 3, 9000, 7);
        media::Source* source = media::Open(t.path.c_str(), nullptr);
        ASSERT_NE(source, nullptr) << text;
        ASSERT_EQ(media::Info(source).frameCount, 7) << text;
        std::string keys;
        for (int i = 0; i < 7; ++i) keys += media::Frames(source)[i].keyframe ? 'K' : '_';
        // At least every third frame; Cinepak also makes one where it codes smaller.
        if (code == MakeFourCC('C', 'V', 'I', 'D'))
            EXPECT_TRUE(keys[0] == 'K' && keys[3] == 'K' && keys[6] == 'K') << keys;
        else
            EXPECT_EQ(keys, "K__K__K") << text;
        media::Close(source);
    }
    // Quality 0 asks for the coarsest quantiser, 10000 for the finest.
    const FOURCC lossy[] = {MakeFourCC('M', 'J', 'P', 'G'), MakeFourCC('X', 'V', 'I', 'D'),
                            MakeFourCC('H', '2', '6', '4')};
    for (FOURCC code : lossy) {
        int64_t bytes[2] = {0, 0};
        for (int q = 0; q < 2; ++q) {
            // Every frame is asked to be a key frame, so the sizes compared differ through the
            // quality and not through the spacing of key frames.
            WriteClip(t.path, code, 1, q == 0 ? 0 : 10000, 3);
            media::Source* source = media::Open(t.path.c_str(), nullptr);
            ASSERT_NE(source, nullptr);
            for (int i = 0; i < media::Info(source).frameCount; ++i)
                bytes[q] += media::Frames(source)[i].size;
            media::Close(source);
        }
        // Written without division: the coarse file must be under two thirds of the fine one. 600
        // against 1000 bytes passes (1800 < 2000), 700 against 1000 does not (2100).
        EXPECT_LT(bytes[0] * 3, bytes[1] * 2) << code << ": " << bytes[0] << " vs " << bytes[1];
    }
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A marker in place of an empty string, so that a file that is not there can be told from one
    // of no bytes; the tests here expect both.
    if (f == nullptr) return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

void WriteAll(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Names in path's folder that start with "." and path's own name: temporary files.
int TemporariesBeside(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    // For "/tmp/old.avi" this looks in "/tmp" for names that begin with ".old.avi."; the closing
    // dot keeps out names that merely start alike. The path must contain a slash. A folder that
    // cannot be opened counts as having none.
    const std::string prefix = "." + path.substr(path.rfind('/') + 1) + ".";
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) ++count;
        closedir(dir);
    }
    return count;
}

TEST(AVIFileWrite, BytesAfterTheCallersRowsDoNotReachTheFrame) {
    // swscale's readers take a pixel past an odd-width row into the chroma of
    // its last column: past the buffer's last row that was whatever memory
    // followed it, so the same frame came out different from run to run.
    const LONG width = 61, height = 47;
    // 61 pixels are 183 bytes, padded to 184, so the 47 rows take 8648 bytes.
    const size_t bytes = size_t(DibStride(width, 24)) * size_t(height);
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        TempFile t(i ? "tail1.avi" : "tail0.avi");
        // The two runs differ just in the 64 bytes after the frame, 0x00 in one and 0xFF in the
        // other; the loop below gives the frame itself the same bytes in both, padding included.
        std::vector<uint8_t> rows(bytes + 64, i ? 0xFF : 0x00);
        for (size_t k = 0; k < bytes; ++k) rows[k] = uint8_t(k * 13 + k / 183);
        {
            Session s(t.path, kMJPG, width, height);
            s.frame.assign(rows.begin(), rows.begin() + long(bytes));
            // Calls the service directly and not through Session::Write, so that it is handed the
            // buffer that has the marked tail.
            ASSERT_EQ(AVIStreamWrite(s.compressed, 0, 1, rows.data(), LONG(bytes), AVIIF_KEYFRAME,
                                     nullptr, nullptr),
                      AVIERR_OK);
        }
        files[i] = ReadAll(t.path);
    }
    // Guards the comparison below: two missing or nearly empty files would also be equal.
    EXPECT_GT(files[0].size(), 1000u);
    EXPECT_TRUE(files[0] == files[1]);
}

TEST(AVIFileWrite, FileThatGetsNoFrameLeavesTheOldOneAlone) {
    TempFile old("old.avi"), fresh("fresh.avi");
    WriteAll(old.path, "the old file's bytes");
    for (const std::string* path : {&old.path, &fresh.path}) {
        PAVIFILE file = nullptr;
        ASSERT_EQ(AVIFileOpenA(&file, path->c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
        PAVISTREAM stream = nullptr;
        AVISTREAMINFOA info = VideoInfo(25, 1, 8, 8);
        ASSERT_EQ(AVIFileCreateStreamA(file, &stream, &info), AVIERR_OK);
        EXPECT_EQ(TemporariesBeside(*path), 1);  // the new file, while it is written
        AVIStreamRelease(stream);
        AVIFileRelease(file);  // streams without a format: nothing to finish
        EXPECT_EQ(TemporariesBeside(*path), 0);
    }
    EXPECT_EQ(ReadAll(old.path), "the old file's bytes");
    EXPECT_EQ(ReadAll(fresh.path), "<missing>");
}

TEST(AVIFileWrite, NewFileTakesTheOldOnesPlaceAtItsFirstFrame) {
    TempFile old("place.avi");
    WriteAll(old.path, "old");
    // The mode is set explicitly so that the check at the end can tell that the new file took over
    // the old one's permissions.
    ASSERT_EQ(chmod(old.path.c_str(), 0640), 0);
    {
        Session s(old.path, 0, 8, 8);
        // The stream and its format are set by now, yet the old content still shows under the
        // name; the first written frame is what replaces it.
        EXPECT_EQ(ReadAll(old.path), "old");
        EXPECT_EQ(s.Write(0), AVIERR_OK);
        // In place from the first frame on: a process killed now leaves it.
        EXPECT_EQ(ReadAll(old.path).compare(0, 4, "RIFF"), 0);
        EXPECT_EQ(TemporariesBeside(old.path), 0);
        EXPECT_EQ(s.Write(1), AVIERR_OK);
    }
    struct stat st;
    ASSERT_EQ(stat(old.path.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(old.path, &read));
    EXPECT_EQ(read.dwLength, 2u);

    // A file that ends without a frame, whether none came or every write
    // failed, leaves the old one as it was; with no old file it is put in
    // place, a file of no frames.
    WriteAll(old.path, "old");
    { Session s(old.path, 0, 8, 8); }
    EXPECT_EQ(ReadAll(old.path), "old");
    {
        Session s(old.path, kMJPG, 8, 8);
        AVIStreamFailNextWriteForTesting();
        EXPECT_NE(s.Write(0), AVIERR_OK);
    }
    EXPECT_EQ(ReadAll(old.path), "old");
    EXPECT_EQ(TemporariesBeside(old.path), 0);
    // With the old file gone, the same empty Session must now leave a readable file of length 0.
    // It differs from a file whose stream never got a format, which leaves nothing behind.
    std::remove(old.path.c_str());
    { Session s(old.path, 0, 8, 8); }
    ASSERT_TRUE(ReadInfo(old.path, &read));
    EXPECT_EQ(read.dwLength, 0u);
}

TEST(AVIFileWrite, FileThatCannotTakeTheOldOnesPlaceIsDropped) {
    TempFile t("blocked.avi");
    AVIWriterState* s = OpenAVIWriter(t.path.c_str(), 8, 6, 25.0, 0);
    ASSERT_NE(s, nullptr);
    // A folder now has the name: the rename over it fails, as on a full or
    // read-only folder.
    ASSERT_EQ(mkdir(t.path.c_str(), 0755), 0);
    VelImage* image = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_BL, 4, true);
    // Clears earlier records, so the text checked below comes from this append.
    vel::ClearFailure();
    EXPECT_EQ(AVIWriterAppendFrame(s, image), 0);
    EXPECT_NE(std::strstr(vel::LastFailure().text, "cannot replace"), nullptr)
        << vel::LastFailure().text;
    EXPECT_EQ(AVIWriterAppendFrame(s, image), 0);  // nothing more goes out
    CloseAVIWriter(s);
    DisposeVelImage(image, VELIMAGE_ALL);
    // The file that could not be moved into place must be removed too, and the folder that holds
    // the name must be left alone.
    EXPECT_EQ(TemporariesBeside(t.path), 0);
    struct stat st;
    ASSERT_EQ(stat(t.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(t.path.c_str());
}

TEST(AVIFileWrite, SymlinkIsWrittenThrough) {
    TempFile real("real.avi"), link("link.avi");
    WriteAll(real.path, "old");
    ASSERT_EQ(symlink(real.path.c_str(), link.path.c_str()), 0);
    {
        Session s(link.path, 0, 8, 8);
        EXPECT_EQ(ReadAll(real.path), "");  // truncated at the open, as it always was
        EXPECT_EQ(s.Write(0), AVIERR_OK);
    }
    struct stat st;
    // lstat looks at the link itself where stat would follow it. Had the writer put a new file in
    // the link's place, as it does for plain files, this would be a regular file.
    ASSERT_EQ(lstat(link.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(real.path, &read));
    EXPECT_EQ(read.dwLength, 1u);
}

TEST(AVIFileWrite, ReadOnlyFileIsRefusedAsBefore) {
    TempFile old("ro.avi");
    WriteAll(old.path, "old");
    ASSERT_EQ(chmod(old.path.c_str(), 0444), 0);
    // Root writes any file: the open is tried as "nobody" in a child then.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 means that root could not be given up, apart from 1 for a wrong answer of
        // the open. A failure prints the raw wait status, where Linux shows exit code 2 as 512.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        PAVIFILE file = nullptr;
        _exit(AVIFileOpenA(&file, old.path.c_str(), OF_WRITE | OF_CREATE, nullptr) ==
                      AVIERR_FILEOPEN
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadAll(old.path), "old");
    EXPECT_EQ(TemporariesBeside(old.path), 0);
}

// A folder that takes no new file, holding a file the writer may write: that
// file is written in place, the only way to write it at all, as a plain open
// would; a new name there is refused. As "nobody" in a child when root, who
// may add to any folder.
TEST(AVIFileWrite, FolderThatTakesNoNewFileHasItsFileWrittenInPlace) {
    // The TempFile stands for a folder here. std::remove also takes a directory once it is empty,
    // which is why the file inside is removed at the end of the test.
    TempFile folder("closed");
    ASSERT_EQ(mkdir(folder.path.c_str(), 0755), 0);
    const std::string old = folder.path + "/old.avi";
    WriteAll(old, "old");
    if (geteuid() == 0) {
        // The child runs as this user and must be able to write the file itself while the folder
        // stays closed to it.
        ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
    }
    // Closed after the old file was made, since nothing can be created in the folder by an
    // ordinary user from here on.
    ASSERT_EQ(chmod(folder.path.c_str(), 0555), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        PAVIFILE file = nullptr;
        const std::string fresh = folder.path + "/new.avi";
        if (AVIFileOpenA(&file, fresh.c_str(), OF_WRITE | OF_CREATE, nullptr) != AVIERR_FILEOPEN)
            _exit(3);
        Session s(old, 0, 8, 8);
        // _exit runs no destructors, so the Session is never released and the file never finished.
        // The parent still expects both frames, which makes this a check on an interrupted writer
        // as well. Exit code 3 stands for the new name being accepted, 4 for a failed write.
        _exit(s.Write(0) == AVIERR_OK && s.Write(1) == AVIERR_OK ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    AVISTREAMINFOA read{};
    EXPECT_TRUE(ReadInfo(old, &read));
    EXPECT_EQ(read.dwLength, 2u);
    EXPECT_EQ(TemporariesBeside(old), 0);
    // An ordinary user needs write permission on the folder to remove a name from it, so the mode
    // is restored first.
    chmod(folder.path.c_str(), 0755);
    std::remove(old.c_str());
}

// A finish that cannot write the index (the file may not grow: a full disk)
// is recorded; the frames before stay readable. In a child, for the limit.
TEST(AVIWriter, FailedFinishIsRecorded) {
    TempFile t("finish.avi");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AVIWriterState* s = OpenAVIWriter(t.path.c_str(), 8, 6, 25.0, 0);
        VelImage* image = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_BL, 4, true);
        int appended = 0;
        for (int i = 0; i < 3; ++i) appended += AVIWriterAppendFrame(s, image);
        // A write past the size limit raises SIGXFSZ, which by default ends the process. Ignored,
        // it makes the write fail with EFBIG, the error number checked below.
        signal(SIGXFSZ, SIG_IGN);
        struct stat st;
        stat(t.path.c_str(), &st);
        // The limit is the size the file has now: bytes already there can still be rewritten, but
        // nothing can be added. It is set after the three appends, so that just the finish meets
        // it.
        rlimit limit{rlim_t(st.st_size), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        vel::ClearFailure();
        CloseAVIWriter(s);
        const vel::Failure& f = vel::LastFailure();
        std::printf("appended %d, failure %d: %s\n", appended, f.errnum, f.text);
        // _exit does not flush stdio, so without this the line above could be lost.
        std::fflush(stdout);
        _exit(appended == 3 && f.errnum == EFBIG && std::strstr(f.text, "cannot finish") &&
                      std::strstr(f.text, "stay readable")
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    media::Source* source = media::Open(t.path.c_str(), nullptr);
    ASSERT_NE(source, nullptr);
    EXPECT_GE(media::Info(source).frameCount, 3);
    media::Close(source);
}

TEST(AVIWriter, FrameRates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 29.97 and the exact 30000/1001 must give the same fraction, while 14.99, near no such rate,
    // stays 1499/100. Fractions come out in lowest terms, as 12.5 gives 25/2. Zero, negative,
    // not-a-number, infinite and far too large rates give 0/1.
    struct {
        double fps;
        uint32_t rate, scale;
    } cases[] = {
        {30, 30, 1},          {25, 25, 1},         {1, 1, 1},
        {29.97, 30000, 1001}, {30000.0 / 1001, 30000, 1001},
        {23.976, 24000, 1001}, {59.94, 60000, 1001}, {12.5, 25, 2},
        {7.5, 15, 2},         {0.5, 1, 2},         {14.99, 1499, 100},
        {0, 0, 1},            {-25, 0, 1},         {nan, 0, 1},
        {inf, 0, 1},          {1e7, 0, 1},
    };
    for (const auto& c : cases) {
        // Preset to 99 so that the 0 and 1 expected for unusable rates must have been stored by
        // the call.
        uint32_t rate = 99, scale = 99;
        AVIWriterFrameRate(c.fps, &rate, &scale);
        EXPECT_EQ(rate, c.rate) << c.fps;
        EXPECT_EQ(scale, c.scale) << c.fps;
    }
}

// Compares every byte, padding too, so a writer counts as empty only if its whole state was
// zeroed. The reference object is static, and static storage starts out as zero bytes.
bool IsEmpty(const AVIWriterState* s) {
    static const AVIWriterState zero{};
    return std::memcmp(s, &zero, sizeof zero) == 0;
}

TEST(AVIWriter, WritingStateAndPositions) {
    TempFile t("writer.avi");
    AVIWriterState* s = OpenAVIWriter(t.path.c_str(), 8, 6, 29.97, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->file, nullptr);
    ASSERT_NE(s->stream, nullptr);
    ASSERT_NE(s->compressedStream, nullptr);
    ASSERT_NE(s->image, nullptr);
    EXPECT_EQ(s->image->origin, VELIMAGE_ORIGIN_BL);
    EXPECT_EQ(s->image->widthStep, 24);
    EXPECT_EQ(std::string(s->image->channelSeq, 3), "BGR");

    VelImage* top = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    // Row r is filled with r + 1, so the top row holds 1 and the bottom row 6. In the writer's
    // bottom-up image the first row must then hold 6.
    for (int r = 0; r < 6; ++r) std::memset(top->imageData + r * top->widthStep, r + 1, 24);
    EXPECT_EQ(AVIWriterAppendFrame(s, top), 1);
    // The top-left frame went out through the own image, rows reversed.
    for (int r = 0; r < 6; ++r) EXPECT_EQ(s->image->imageData[r * 24], 6 - r);
    AVIStreamFailNextWriteForTesting();
    EXPECT_EQ(AVIWriterAppendFrame(s, top), 0);
    // Position 0 went to the good frame and 1 to the failed one, so the next is 2.
    EXPECT_EQ(s->nextPosition, 2);  // used up by the failed write

    // One pixel wider than the writer's 8, which is enough to be refused before a write is tried.
    VelImage* wide = CreateVelImage(9, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    EXPECT_EQ(AVIWriterAppendFrame(s, wide), 0);
    EXPECT_EQ(AVIWriterAppendFrame(s, nullptr), 0);
    EXPECT_EQ(s->nextPosition, 2);  // refused images are not writes
    EXPECT_EQ(AVIWriterAppendFrame(s, top), 1);
    EXPECT_EQ(s->nextPosition, 3);
    CloseAVIWriter(s);

    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(t.path, &read));
    EXPECT_EQ(read.dwRate, 30000u);
    EXPECT_EQ(read.dwScale, 1001u);
    DisposeVelImage(top, VELIMAGE_ALL);
    DisposeVelImage(wide, VELIMAGE_ALL);
}

TEST(AVIWriter, PutOffStreamIsCreatedByTheFirstAppend) {
    TempFile t("later.avi");
    const struct {
        // Sizes with a zero or a negative side, with and without a codec. The open keeps the
        // values as given and creates no stream until the first frame.
        int32_t width, height, codec;
    } cases[] = {{0, 6, int32_t(kMJPG)}, {8, -6, 0}, {8, -6, int32_t(kMJPG)}, {-8, 6, 0}};
    VelImage* image = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    for (const auto& c : cases) {
        AVIWriterState* s = OpenAVIWriter(t.path.c_str(), c.width, c.height, 25.0, c.codec);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->file, nullptr);  // waiting
        EXPECT_EQ(s->compressedStream, nullptr);
        EXPECT_EQ(s->codec, c.codec);
        EXPECT_EQ(s->width, c.width);
        EXPECT_EQ(s->height, c.height);
        EXPECT_EQ(s->fps, 25.0);
        // The stream takes the kept size, which no compressor and no own image
        // can have: the writer is empty from now on and never read the image.
        EXPECT_EQ(AVIWriterAppendFrame(s, image), 0);
        EXPECT_TRUE(IsEmpty(s)) << c.width << " x " << c.height;
        // A second append must also be refused quietly, now on a writer whose file is gone.
        EXPECT_EQ(AVIWriterAppendFrame(s, image), 0);
        CloseAVIWriter(s);
    }
    DisposeVelImage(image, VELIMAGE_ALL);
}

TEST(AVIWriter, EmptyWriters) {
    TempFile t("emptyw.avi");
    struct {
        // One reason for each case: a folder that does not exist, a zero width with codec -1, an
        // unknown codec, and a frame rate of 0. The zero width alone would merely put the stream
        // off; with -1 the writer is empty at once.
        const char* path;
        int32_t width, height, codec;
        double fps;
    } cases[] = {
        {"/nonexistent-dir/x.avi", 8, 6, 0, 25.0},
        {t.path.c_str(), 0, 6, -1, 25.0},
        {t.path.c_str(), 8, 6, int32_t(MakeFourCC('A', 'B', 'C', 'D')), 25.0},
        {t.path.c_str(), 8, 6, 0, 0.0},
    };
    VelImage* image = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    for (const auto& c : cases) {
        AVIWriterState* s = OpenAVIWriter(c.path, c.width, c.height, c.fps, c.codec);
        // A failed open still returns a writer, an empty one, which the caller has to close like a
        // working one.
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(IsEmpty(s)) << c.path << " " << c.width << " x " << c.height;
        EXPECT_EQ(AVIWriterAppendFrame(s, image), 0);
        CloseAVIWriter(s);
    }
    // The class form gets a null path and must likewise refuse frames; the calls after it must
    // accept a null writer.
    CAVIFileWriter nothing(nullptr, 8, 6, 25.0, 0);
    EXPECT_EQ(nothing.AppendFrame(image), 0);
    AVIWriterReset(nullptr);
    CloseAVIWriter(nullptr);
    EXPECT_EQ(AVIWriterAppendFrame(nullptr, image), 0);
    DisposeVelImage(image, VELIMAGE_ALL);
}

// Over 1 GiB, where the muxer goes on in OpenDML extension chunks; slow, so
// only with VEL_BIG_TESTS=1.
TEST(AVIWriter, FileOverOneGiB) {
    if (std::getenv("VEL_BIG_TESTS") == nullptr) GTEST_SKIP() << "set VEL_BIG_TESTS=1";
    TempFile t("big.avi");
    // 1280 * 720 * 3 is 2764800 bytes a frame, and 420 of them make 1161216000, past the
    // 1073741824 bytes of 1 GiB, which 389 frames would just exceed.
    const int32_t w = 1280, h = 720, frames = 420;  // 2.76 MB each
    AVIWriterState* s = OpenAVIWriter(t.path.c_str(), w, h, 25.0, 0);
    VelImage* image = CreateVelImage(w, h, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_BL, 4, true);
    for (int32_t n = 0; n < frames; ++n) {
        // Marks each frame with the low eight bits of its number. Frame 419, the last, carries
        // 163.
        image->imageData[0] = char(n);
        ASSERT_EQ(AVIWriterAppendFrame(s, image), 1) << n;
    }
    CloseAVIWriter(s);
    DisposeVelImage(image, VELIMAGE_ALL);
    AVISTREAMINFOA read{};
    ASSERT_TRUE(ReadInfo(t.path, &read));
    EXPECT_EQ(read.dwLength, uint32_t(frames));
    PAVISTREAM in = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&in, t.path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
              AVIERR_OK);
    PGETFRAME source = AVIStreamGetFrameOpen(in, nullptr);
    auto* last = static_cast<const uint8_t*>(AVIStreamGetFrame(source, frames - 1));
    ASSERT_NE(last, nullptr);
    // Byte 40 is the first after the DIB header and so the first byte of the bottom row, the one
    // marked above. It shows that a frame beyond the first GiB is found and read from the right
    // place.
    EXPECT_EQ(last[40], uint8_t(frames - 1));
    AVIStreamGetFrameClose(source);
    AVIStreamRelease(in);
}

}  // namespace
