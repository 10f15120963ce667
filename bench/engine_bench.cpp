// Times the frame engine's open alone (container, decoder, index; no picture)
// of each file named, or with --first the open and frame 0 in BGR: prints one
// line per file, its path and the median seconds of `rounds` opens after one
// to warm the page cache.
//   engine_bench ROUNDS [--first] FILE...
// With --serve it times one open alone for each path read from its input
// (the first time a path comes, after one open to warm it) and prints the
// seconds, a line each: so a caller can take turns with other readers.
//   engine_bench --serve
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/media/media.h"

namespace {

// Seconds to open `path` (and with `first`, to show its frame 0 in BGR);
// negative when it does not open.
double TimeOpen(const char* path, bool first, std::vector<uint8_t>& picture) {
    const auto t0 = std::chrono::steady_clock::now();
    media::Source* s = media::Open(path, nullptr);
    if (!s) return -1.0;
    if (first) {
        const media::StreamInfo& info = media::Info(s);
        picture.resize(size_t(info.width) * size_t(info.height) * 3);
        media::Render(s, 0, media::PixelFormat::BGR24, picture.data(), ptrdiff_t(info.width) * 3, info.width,
                      info.height);
    }
    const auto t1 = std::chrono::steady_clock::now();
    media::Close(s);
    return std::chrono::duration<double>(t1 - t0).count();
}

int Serve() {
    std::set<std::string> warm;
    std::vector<uint8_t> picture;
    for (std::string path; std::getline(std::cin, path);) {
        if (warm.insert(path).second) TimeOpen(path.c_str(), false, picture);
        std::printf("%.9f\n", TimeOpen(path.c_str(), false, picture));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return Serve();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROUNDS [--first] FILE... | --serve\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const bool first = std::strcmp(argv[2], "--first") == 0;
    for (int i = first ? 3 : 2; i < argc; ++i) {
        std::vector<double> times;
        std::vector<uint8_t> picture;
        for (int r = 0; r <= rounds; ++r) {
            const double t = TimeOpen(argv[i], first, picture);
            if (t < 0) {
                std::fprintf(stderr, "%s: does not open\n", argv[i]);
                return 1;
            }
            if (r > 0) times.push_back(t);
        }
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        std::printf("%s %.9f\n", argv[i], times[times.size() / 2]);
    }
    return 0;
}
