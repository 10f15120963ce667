// Times the frame engine's open alone (container, decoder, index; no picture)
// of each file named, or with --first the open and frame 0 in BGR: prints one
// line per file, its path and the median seconds of `rounds` opens after one
// to warm the page cache.
//   engine_bench ROUNDS [--first] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/media/media.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const bool first = std::strcmp(argv[2], "--first") == 0;
    for (int i = first ? 3 : 2; i < argc; ++i) {
        std::vector<double> times;
        std::vector<uint8_t> picture;
        for (int r = 0; r <= rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            media::Source* s = media::Open(argv[i], nullptr);
            if (!s) {
                std::fprintf(stderr, "%s: does not open\n", argv[i]);
                return 1;
            }
            if (first) {
                const media::StreamInfo& info = media::Info(s);
                picture.resize(size_t(info.width) * size_t(info.height) * 3);
                media::Render(s, 0, media::PixelFormat::BGR24, picture.data(), ptrdiff_t(info.width) * 3,
                              info.width, info.height);
            }
            const auto t1 = std::chrono::steady_clock::now();
            media::Close(s);
            if (r > 0) times.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        std::printf("%s %.9f\n", argv[i], times[times.size() / 2]);
    }
    return 0;
}
