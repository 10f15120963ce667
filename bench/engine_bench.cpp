// Times the frame engine's open alone (container, decoder, index; no picture)
// of each file named: prints one line per file, its path and the median
// seconds of `rounds` opens after one to warm the page cache.
//   engine_bench ROUNDS FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/media/media.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    for (int i = 2; i < argc; ++i) {
        std::vector<double> times;
        for (int r = 0; r <= rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            media::Source* s = media::Open(argv[i], nullptr);
            const auto t1 = std::chrono::steady_clock::now();
            if (!s) {
                std::fprintf(stderr, "%s: does not open\n", argv[i]);
                return 1;
            }
            media::Close(s);
            if (r > 0) times.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        std::printf("%s %.9f\n", argv[i], times[times.size() / 2]);
    }
    return 0;
}
