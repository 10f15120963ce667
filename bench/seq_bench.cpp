// Times the frame engine reading a file in order, to BGR, as a reader does
// (frame 0 at the open, then frame after frame), for several decoder thread
// counts in turn within one process, so that a load that comes and goes on a
// shared machine falls on each of them: prints, per count, the median frames
// per second over the rounds and the median CPU time per frame (every thread
// of the process), which tells the work done from the waiting.
//   seq_bench ROUNDS FRAMES FILE [THREADS[:VAR=VALUE,...]...]
// THREADS 0 is the engine's own choice; the variables after it are set in the
// environment before that count's open (and stay set for the ones after).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/media.h"

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROUNDS FRAMES FILE [THREADS[:VAR=VALUE,...]...]\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const int frames = std::max(2, std::atoi(argv[2]));
    const char* path = argv[3];
    std::vector<int> counts;
    std::vector<std::string> envs;
    for (int i = 4; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
        const char* colon = std::strchr(argv[i], ':');
        envs.push_back(colon ? colon + 1 : "");
    }
    if (counts.empty()) {
        counts.push_back(0);
        envs.push_back("");
    }
    std::vector<std::vector<double>> fps(counts.size()), cpu(counts.size());
    std::vector<uint8_t> picture;
    for (int r = 0; r <= rounds; ++r) {
        for (size_t c = 0; c < counts.size(); ++c) {
            for (size_t k = 0; k < envs[c].size();) {
                size_t end = envs[c].find(',', k);
                if (end == std::string::npos) end = envs[c].size();
                const std::string kv = envs[c].substr(k, end - k);
                const size_t eq = kv.find('=');
                if (eq != std::string::npos) setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
                k = end + 1;
            }
            media::OpenOptions options;
            options.threads = counts[c];
            media::Source* s = media::OpenWith(path, options, nullptr);
            if (!s) {
                std::fprintf(stderr, "%s: does not open\n", path);
                return 1;
            }
            const media::StreamInfo& info = media::Info(s);
            const ptrdiff_t pitch = (ptrdiff_t(info.width) * 3 + 3) / 4 * 4;
            picture.resize(size_t(pitch) * size_t(info.height));
            const int last = std::min(frames, int(info.frameCount));
            media::Render(s, 0, media::PixelFormat::BGR24, picture.data(), pitch, info.width, info.height);
            const double cpu0 = CpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            for (int n = 1; n < last; ++n)
                media::Render(s, n, media::PixelFormat::BGR24, picture.data(), pitch, info.width, info.height);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double used = CpuSeconds() - cpu0;
            media::Close(s);
            if (r == 0) continue;  // warms the page cache and the libraries
            fps[c].push_back(double(last - 1) / wall);
            cpu[c].push_back(1000 * used / double(last - 1));
        }
    }
    for (size_t c = 0; c < counts.size(); ++c)
        std::printf("%-28s %7.0f frames/s  %6.3f ms CPU a frame\n", argc > 4 ? argv[4 + c] : "0", Median(fps[c]), Median(cpu[c]));
    return 0;
}
