// Clips that Debian's ffmpeg command makes at test time, in a temporary folder
// of the test binary's own that is removed when the tests end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace clip_fixtures {

inline const std::string& Folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/vel_clips_XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "");
    }();
    return dir;
}

class FolderRemover : public ::testing::Environment {
public:
    void TearDown() override {
        if (Folder().rfind("/tmp/vel_clips_", 0) == 0) std::system(("rm -rf " + Folder()).c_str());
    }
};
inline const auto* const kFolderRemover = ::testing::AddGlobalTestEnvironment(new FolderRemover);

inline bool HaveFfmpeg() {
    return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
}

// `name` in the folder, from a lavfi test source that moves in every frame,
// encoded with codecArgs; "" when ffmpeg fails.
inline std::string MakeClip(const std::string& name, const std::string& codecArgs,
                            int frames = 40, const std::string& size = "64x48",
                            const std::string& rate = "25") {
    if (Folder().empty()) return {};
    const std::string path = Folder() + "/" + name;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                            size + ":rate=" + rate + ",scroll=h=0.013:v=0.021 -frames:v " +
                            std::to_string(frames) + " " + codecArgs + " " + path;
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

}  // namespace clip_fixtures
