// Times the core pixel operations on a 1920 x 1080 image against memcpy of the
// same bytes. Prints one line per operation: name, bytes moved, best seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/velimage.h"

namespace {

template <class F>
double Best(F&& f, int rounds = 50) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void Report(const char* name, size_t bytes, double seconds) {
    std::printf("%s %zu %.9f\n", name, bytes, seconds);
}

}  // namespace

int main() {
    const int w = 1920, h = 1080;
    VelImage* bgr = CreateVelImage(w, h, VELIMAGE_BGR24, 8, 0, 4, true);
    VelImage* bgr2 = CreateVelImage(w, h, VELIMAGE_BGR24, 8, 0, 4, true);
    VelImage* gray = CreateVelImage(w, h, VELIMAGE_GRAY8, 8, 0, 4, true);
    for (int i = 0; i < bgr->imageSize; ++i) bgr->imageData[i] = char(i * 31);
    const size_t size = size_t(bgr->imageSize);
    std::vector<char> a(size, 1), b(size);

    Report("memcpy", size, Best([&] { std::memcpy(b.data(), a.data(), size); }));
    // A flip in place reads and writes every byte once, as a copy does.
    Report("FlipVelImage", size, Best([&] { FlipVelImage(bgr); }));
    Report("FlipCopyVelImage", size, Best([&] { FlipCopyVelImage(bgr, bgr2); }));
    Report("SwapVelImageRB", size, Best([&] { SwapVelImageRB(bgr); }));
    Report("GrayToRGBVelImage", size, Best([&] { GrayToRGBVelImage(gray, bgr2); }));
    Report("AllocateVelImage", size, Best([&] {
        VelImage* im = CreateVelImage(w, h, VELIMAGE_BGR24, 8, 0, 4, false);
        AllocateVelImage(im, true, 0x7F);
        DisposeVelImage(im, VELIMAGE_ALL);
    }));
    DisposeVelImage(bgr, VELIMAGE_ALL);
    DisposeVelImage(bgr2, VELIMAGE_ALL);
    DisposeVelImage(gray, VELIMAGE_ALL);
    return 0;
}
