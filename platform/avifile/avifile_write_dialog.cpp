// The compression dialog, on the process's controlling terminal.
//
// It opens /dev/tty itself, so it works whatever the standard streams are
// redirected to, lists the compressors whose encoders this machine has and
// asks for one (Enter keeps the one shown in brackets), then for the quality
// of a compressor that has one. "q" cancels; so do end of input, an
// interrupted read and a process without a terminal. The terminal is put in
// line mode with echo for the dialog and given back as it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/failure.h"
#include "platform/avifile/avifile_write_codecs.h"

using avifile_write::Compressor;
using avifile_write::QualityScale;

namespace {

class Terminal {
public:
    Terminal() {
        fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (tcgetattr(fd_, &saved_) == 0) {
            termios lineMode = saved_;
            lineMode.c_lflag |= ICANON | ECHO | ECHOE;
            lineMode.c_iflag |= ICRNL;
            restore_ = tcsetattr(fd_, TCSANOW, &lineMode) == 0;
        }
    }
    ~Terminal() {
        if (fd_ < 0) return;
        if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
        close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    void Say(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    // One line without its end; false on end of input, an error or an
    // interrupted read (Ctrl-C), which all cancel the dialog.
    bool ReadLine(std::string* line) {
        line->clear();
        for (;;) {
            char c;
            const ssize_t n = read(fd_, &c, 1);
            if (n <= 0) return false;
            if (c == '\n' || c == '\r') return true;
            if (line->size() < 256) line->push_back(c);
        }
    }

private:
    int fd_ = -1;
    termios saved_{};
    bool restore_ = false;
};

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

bool IsCancel(const std::string& answer) {
    return answer == "q" || answer == "Q" || answer == "quit" || answer == "cancel";
}

// A whole number in [low, high], or -1.
long ParseNumber(const std::string& text, long low, long high) {
    if (text.empty() || text.size() > 9) return -1;
    for (char c : text)
        if (c < '0' || c > '9') return -1;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high ? value : -1;
}

FOURCC CodeOf(const std::string& text) {
    if (text.empty() || text.size() > 4) return 0;
    std::string padded = text;
    padded.resize(4, ' ');
    return MakeFourCC(padded[0], padded[1], padded[2], padded[3]);
}

struct Choice {
    const Compressor* row;
    FOURCC code;  // as shown and as written into the file
};

// Runs the dialog for one stream's options; false when cancelled.
bool AskStream(Terminal& tty, int index, PAVISTREAM stream, AVICOMPRESSOPTIONS* options) {
    int count = 0;
    const Compressor* table = avifile_write::Compressors(&count);
    std::vector<Choice> choices;
    for (int i = 0; i < count; ++i)
        if (avifile_write::CompressorAvailable(table[i]))
            choices.push_back({&table[i], i == 0 ? MakeFourCC('D', 'I', 'B', ' ') : table[i].code});

    size_t current = 0;
    const Compressor* prefilled = avifile_write::FindCompressor(options->fccHandler);
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].row == prefilled) current = i;
    DWORD quality = options->dwQuality <= 10000 ? options->dwQuality : 7500;

    char line[160];
    LONG width = 0, height = 0;
    if (avifile_write::StreamFrameSize(stream, &width, &height))
        std::snprintf(line, sizeof line, "\nVideo compression, stream %d (%d x %d)\n", index + 1,
                      int(width), int(height));
    else
        std::snprintf(line, sizeof line, "\nVideo compression, stream %d\n", index + 1);
    tty.Say(line);
    for (size_t i = 0; i < choices.size(); ++i) {
        char code[5];
        avifile_write::CodeText(choices[i].code, code);
        const AVCodec* codec = avifile_write::FindEncoder(*choices[i].row);
        std::snprintf(line, sizeof line, "  %2zu  %s  %s%s%s%s\n", i + 1, code,
                      choices[i].row->name, codec ? " [" : "", codec ? codec->name : "",
                      codec ? "]" : "");
        tty.Say(line);
    }

    std::string answer;
    for (;;) {
        char code[5];
        avifile_write::CodeText(choices[current].code, code);
        std::snprintf(line, sizeof line, "Compressor (number or code, q cancels) [%s]: ", code);
        tty.Say(line);
        if (!tty.ReadLine(&answer)) return false;
        answer = Trim(answer);
        if (IsCancel(answer)) return false;
        if (answer.empty()) break;
        const long number = ParseNumber(answer, 1, long(choices.size()));
        if (number > 0) {
            current = size_t(number - 1);
            break;
        }
        const FOURCC typed = CodeOf(answer);
        const Compressor* row = typed ? avifile_write::FindCompressor(typed) : nullptr;
        size_t found = choices.size();
        for (size_t i = 0; i < choices.size(); ++i)
            if (choices[i].row == row) found = i;
        if (found < choices.size()) {
            current = found;
            if (found != 0) choices[found].code = typed;  // keep the letters as typed
            break;
        }
        tty.Say("  No such compressor on this machine; type a number from the list.\n");
    }

    if (choices[current].row->quality != QualityScale::None) {
        for (;;) {
            std::snprintf(line, sizeof line, "Quality 0-10000 (q cancels) [%u]: ",
                          unsigned(quality));
            tty.Say(line);
            if (!tty.ReadLine(&answer)) return false;
            answer = Trim(answer);
            if (IsCancel(answer)) return false;
            if (answer.empty()) break;
            const long value = ParseNumber(answer, 0, 10000);
            if (value >= 0) {
                quality = DWORD(value);
                break;
            }
            tty.Say("  The quality is a whole number from 0 to 10000.\n");
        }
    }

    options->fccType = streamtypeVIDEO;
    options->fccHandler = current == 0 ? 0 : choices[current].code;
    options->dwQuality = quality;
    options->dwFlags |= AVICOMPRESSF_VALID;
    return true;
}

}  // namespace

BOOL AVISaveOptions(void*, UINT, int streams, PAVISTREAM* streamList,
                    AVICOMPRESSOPTIONS** options) {
    if (streams <= 0 || streamList == nullptr || options == nullptr) return FALSE;
    for (int i = 0; i < streams; ++i)
        if (options[i] == nullptr) return FALSE;
    Terminal tty;
    if (!tty.IsOpen()) {
        const int error = errno;
        vel::SetFailure(error, "no terminal for the compression dialog: %s", std::strerror(error));
        return FALSE;
    }
    // Choices go into copies first, so a cancel leaves every option as it was.
    std::vector<AVICOMPRESSOPTIONS> chosen;
    for (int i = 0; i < streams; ++i) {
        chosen.push_back(*options[i]);
        if (!AskStream(tty, i, streamList[i], &chosen.back())) {
            vel::SetFailure(0, "the compression dialog was cancelled");
            tty.Say("\nCancelled.\n");
            return FALSE;
        }
    }
    for (int i = 0; i < streams; ++i) *options[i] = chosen[i];
    return TRUE;
}
