// Why a load or a save failed, as the failure record tells it: each road
// out of LoadVelImage and SaveVelImage that knows its cause names it.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.h"
#include "platform/imagefile/imagefile.h"

namespace {

// Provokes failures in LoadVelImage and SaveVelImage and checks the record that vel::LastFailure
// returns after them. The fixture gives a test its own temporary folder, LyingPng makes files
// whose header promises more pixels than the data carries, and Failed compares the recorded text
// and errno. Since the record tells of the last failure, a check has to come before the next call.
class ImageFileFailures : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/imagefile-test-XXXXXX";
        // mkdtemp writes the chosen name over the six X, so pattern has to be a writable array,
        // not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    // The ASSERTs leave only this function, not the calling test, which runs on after a failed
    // write.
    void Write(const std::string& path, const std::vector<uint8_t>& bytes) const {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    std::string dir_;
};

// The failure record after a call: text and errno.
::testing::AssertionResult Failed(const char* words, int errnum) {
    const vel::Failure& f = vel::LastFailure();
    // The text needs only to contain the words, while errnum must match exactly; the tests pass 0
    // for causes with no system error.
    if (std::strstr(f.text, words) && f.errnum == errnum) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "recorded \"" << f.text << "\" errno " << f.errnum
                                         << ", expected \"" << words << "\" errno " << errnum;
}

// Most significant byte first, as PNG stores its numbers: 9000 is 0x2328 and becomes 00 00 23 28.
void PutBE32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

// A PNG whose header claims width x height, with a few bytes of data.
std::vector<uint8_t> LyingPng(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length counts the data alone, while the CRC covers type and data; body joins those two
    // so that one call can sum them.
    auto chunk = [&](const char* type, std::vector<uint8_t> data) {
        PutBE32(&png, uint32_t(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        PutBE32(&png, libdeflate_crc32(0, body.data(), body.size()));
    };
    std::vector<uint8_t> ihdr;
    PutBE32(&ihdr, width);
    PutBE32(&ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    chunk("IEND", {});
    return png;
}

TEST_F(ImageFileFailures, LoadNamesTheCause) {
    EXPECT_EQ(LoadVelImage(Path("missing.png").c_str()), nullptr);
    EXPECT_TRUE(Failed("file not found", ENOENT));

    EXPECT_EQ(LoadVelImage(dir_.c_str()), nullptr);
    EXPECT_TRUE(Failed("is a directory", EISDIR));

    Write(Path("text.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
    EXPECT_EQ(LoadVelImage(Path("text.png").c_str()), nullptr);
    EXPECT_TRUE(Failed("not an image FreeImage reads", 0));

    // At three bytes a pixel the claim comes to 65535 * 65535 * 3 bytes, about 12.9 GB, and is
    // expected to be refused.
    Write(Path("lie.png"), LyingPng(65535, 65535));
    EXPECT_EQ(LoadVelImage(Path("lie.png").c_str()), nullptr);
    EXPECT_TRUE(Failed("65535 x 65535", 0));
    EXPECT_TRUE(Failed("refused", 0));

    // At 9000 * 9000 * 3 = 243 MB the claim is expected to get further and fail because the data
    // cannot fill it.
    Write(Path("lie2.png"), LyingPng(9000, 9000));
    EXPECT_EQ(LoadVelImage(Path("lie2.png").c_str()), nullptr);
    EXPECT_TRUE(Failed("cannot hold the 9000 x 9000 pixels", 0));

    // The file is the one refused above for its size, yet the requested format is the cause
    // expected here: it comes first.
    EXPECT_EQ(LoadVelImage(Path("lie.png").c_str(), VELIMAGE_GRAY8), nullptr);
    EXPECT_TRUE(Failed("neither VELIMAGE_RGB24 nor VELIMAGE_BGR24", 0));

    // Root reads files whatever their mode, so chmod 0 would not make the load fail.
    if (geteuid() != 0) {
        Write(Path("secret.png"), LyingPng(4, 4));
        chmod(Path("secret.png").c_str(), 0);
        EXPECT_EQ(LoadVelImage(Path("secret.png").c_str()), nullptr);
        EXPECT_TRUE(Failed("permission denied", EACCES));
    }
}

TEST_F(ImageFileFailures, SaveNamesTheCause) {
    VelImage* rgb = CreateVelImage(8, 6, VELIMAGE_RGB24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    VelImage* rgba = CreateVelImage(8, 6, VELIMAGE_RGBA32, 8, VELIMAGE_ORIGIN_TL, 4, true);
    ASSERT_TRUE(rgb && rgba);

    EXPECT_FALSE(SaveVelImage(Path("out.xyz").c_str(), rgb));
    EXPECT_TRUE(Failed("no image format has the extension", 0));

    EXPECT_FALSE(SaveVelImage(Path("out.gif").c_str(), rgb));
    EXPECT_TRUE(Failed("cannot take 24-bit pixels", 0));

    EXPECT_FALSE(SaveVelImage(Path("out.jpg").c_str(), rgba));
    EXPECT_TRUE(Failed("cannot take this 8 x 6 image", 0));

    EXPECT_FALSE(SaveVelImage(Path("no-folder/out.png").c_str(), rgb));
    EXPECT_TRUE(Failed("no such folder", ENOENT));

    if (access("/dev/full", W_OK) == 0) {
        // Writes to /dev/full fail with ENOSPC. The link gives the device a .png name, since the
        // format is chosen by extension.
        ASSERT_EQ(symlink("/dev/full", Path("full.png").c_str()), 0);
        EXPECT_FALSE(SaveVelImage(Path("full.png").c_str(), rgb));
        EXPECT_TRUE(Failed("no space left on the device", ENOSPC));
    }

    EXPECT_TRUE(SaveVelImage(Path("out.png").c_str(), rgb));
    DisposeVelImage(rgb, VELIMAGE_ALL);
    DisposeVelImage(rgba, VELIMAGE_ALL);
}

}  // namespace
