// Reading a file's top-level sizes and an AVI's movi lists; see file_extent.h.
#include "platform/media/file_extent.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace media {
namespace {

// A file has at most this many top-level parts worth walking: an AVI has one
// RIFF per gigabyte, an MP4 a handful of atoms (a fragmented one two per
// fragment); past this the walk stops and claims nothing.
constexpr int kMaxParts = 1 << 16;

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t Be32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

bool ReadAt(int fd, int64_t at, uint8_t* out, size_t n) {
    return pread(fd, out, n, off_t(at)) == ssize_t(n);
}

// AVI: "RIFF" size "AVI ", then for files past a gigabyte "RIFF" size "AVIX"
// chunks. FFmpeg's muxer leaves 0xFFFFFFFF in a size it has not written yet.
int64_t RiffEnd(int fd, int64_t fileSize) {
    int64_t at = 0;
    for (int part = 0; part < kMaxParts && at + 12 <= fileSize; ++part) {
        uint8_t h[12];
        if (!ReadAt(fd, at, h, 12) || std::memcmp(h, "RIFF", 4) != 0) break;
        if (std::memcmp(h + 8, part == 0 ? "AVI " : "AVIX", 4) != 0) return part == 0 ? -1 : at;
        const uint32_t size = Le32(h + 4);
        if (size == 0 || size == 0xFFFFFFFFu) return -1;
        at += 8 + int64_t(size) + (size & 1);
    }
    return at > 0 ? at : -1;
}

bool KnownAtom(const uint8_t* type) {
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip",
                                         "wide", "pnot", "uuid", "moof", "mfra",
                                         "sidx", "styp", "meta"};
    for (const char* t : kTypes)
        if (std::memcmp(type, t, 4) == 0) return true;
    return false;
}

// MP4 and MOV: atoms of a 32-bit size (1: a 64-bit size follows; 0: to the
// end of the file) and a four-letter type. The first must be one such files
// start with, so that no other file is taken for one.
int64_t AtomsEnd(int fd, int64_t fileSize, bool* index) {
    int64_t at = 0;
    for (int part = 0; part < kMaxParts && at + 8 <= fileSize; ++part) {
        uint8_t h[16];
        if (!ReadAt(fd, at, h, 8)) break;
        if (!KnownAtom(h + 4)) return part == 0 ? -1 : at;
        if (std::memcmp(h + 4, "moov", 4) == 0) *index = true;
        int64_t size = Be32(h);
        if (size == 0) return fileSize;
        if (size == 1) {
            if (!ReadAt(fd, at + 8, h + 8, 8)) return at + 16;
            size = int64_t(uint64_t(Be32(h + 8)) << 32 | Be32(h + 12));
        }
        if (size < 8) return part == 0 ? -1 : at;
        at += size;
    }
    return at > 0 ? at : -1;
}

// An EBML variable-length number at b (at most 8 bytes): its value in *value
// and its length; 0 when it is not one. *unknown: all value bits set, "size
// not known" (a live recording).
int VarInt(const uint8_t* b, bool keepMarker, uint64_t* value, bool* unknown) {
    int length = 1;
    while (length <= 8 && !(b[0] & (0x80 >> (length - 1)))) ++length;
    if (length > 8) return 0;
    uint64_t v = keepMarker ? b[0] : b[0] & (0xFF >> length);
    for (int i = 1; i < length; ++i) v = v << 8 | b[i];
    *value = v;
    *unknown = !keepMarker && v == (uint64_t(1) << (7 * length)) - 1;
    return length;
}

// Matroska and WebM: the EBML header element, then the Segment that holds
// everything else, each an ID and a size.
int64_t SegmentEnd(int fd, int64_t fileSize) {
    int64_t at = 0;
    for (uint64_t wanted : {uint64_t(0x1A45DFA3), uint64_t(0x18538067)}) {
        uint8_t h[16] = {};
        if (at + 2 > fileSize || !ReadAt(fd, at, h, size_t(std::min<int64_t>(16, fileSize - at))))
            return -1;
        uint64_t id = 0, size = 0;
        bool unknown = false;
        const int idLength = VarInt(h, true, &id, &unknown);
        if (idLength == 0 || id != wanted) return -1;
        const int sizeLength = VarInt(h + idLength, false, &size, &unknown);
        if (sizeLength == 0 || unknown || size > uint64_t(INT64_MAX / 2)) return -1;
        at += idLength + sizeLength + int64_t(size);
    }
    return at;
}

// The end of a chunk of `size` bytes whose header is at `at`, padded to an even
// byte as RIFF lays them out; -1 for a size of 0 or one that runs past the
// file (a writer stopped before it wrote the size).
int64_t StatedEnd(int64_t at, uint32_t size, int64_t fileSize) {
    const int64_t end = at + 8 + int64_t(size) + (size & 1);
    return size == 0 || end > fileSize ? -1 : end;
}

// Whether a chunk header names a chunk that belongs in a movi list: a stream's
// ("00dc", "01wb"), its part index ("ix00") or padding.
bool MoviChunk(const uint8_t* tag) {
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    auto lower = [](uint8_t c) { return c >= 'a' && c <= 'z'; };
    if (std::memcmp(tag, "JUNK", 4) == 0) return true;
    if (tag[0] == 'i' && tag[1] == 'x') return digit(tag[2]) && digit(tag[3]);
    return digit(tag[0]) && digit(tag[1]) && lower(tag[2]) && lower(tag[3]);
}

// Where the chunks of a movi list whose size was never written end: at the
// first chunk that does not belong there (the idx1 after them), else at the
// end of the file.
int64_t MoviChunksEnd(int fd, int64_t at, int64_t fileSize) {
    uint8_t h[12];
    while (at + 8 <= fileSize && pread(fd, h, 12, off_t(at)) >= 8) {
        if (std::memcmp(h, "LIST", 4) == 0 && at + 12 <= fileSize && std::memcmp(h + 8, "rec ", 4) == 0) {
            at += 12;  // the chunks of a "rec " list follow
            continue;
        }
        if (!MoviChunk(h)) return at;
        const uint32_t size = Le32(h + 4);
        at += 8 + int64_t(size) + (size & 1);
    }
    return fileSize;
}

}  // namespace

// The byte ranges of the movi lists, where an AVI's frame chunks lie: in the
// RIFF AVI chunk and in each RIFF AVIX after it (files past 1 GB), as the
// file's own RIFF and LIST sizes lay them out. Empty when the layout cannot
// be followed to a movi list.
std::vector<std::pair<int64_t, int64_t>> AviMoviLists(int fd, int64_t fileSize) {
    std::vector<std::pair<int64_t, int64_t>> lists;
    uint8_t h[12];
    for (int64_t riff = 0; riff + 12 <= fileSize;) {
        if (pread(fd, h, 12, off_t(riff)) != 12 || std::memcmp(h, "RIFF", 4) != 0) break;
        const int64_t riffEnd = StatedEnd(riff, Le32(h + 4), fileSize);
        for (int64_t at = riff + 12; at + 12 <= (riffEnd < 0 ? fileSize : riffEnd);) {
            if (pread(fd, h, 12, off_t(at)) != 12) break;
            int64_t end = StatedEnd(at, Le32(h + 4), fileSize);
            if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "movi", 4) == 0) {
                if (end < 0) end = MoviChunksEnd(fd, at + 12, fileSize);
                lists.emplace_back(at + 12, end);
            }
            if (end < 0) break;  // the rest cannot be followed
            at = end;
        }
        if (riffEnd < 0) break;
        riff = riffEnd;
    }
    return lists;
}

FileExtent ReadFileExtent(int fd, int64_t fileSize) {
    FileExtent e;
    uint8_t head[4];
    if (fd < 0 || fileSize < 8 || !ReadAt(fd, 0, head, 4)) return e;
    if (std::memcmp(head, "RIFF", 4) == 0)
        e.declared = RiffEnd(fd, fileSize);
    else if (Be32(head) == 0x1A45DFA3)
        e.declared = SegmentEnd(fd, fileSize);
    else
        e.declared = AtomsEnd(fd, fileSize, &e.mp4Index);
    e.mp4 = e.declared >= 0 && std::memcmp(head, "RIFF", 4) != 0 && Be32(head) != 0x1A45DFA3;
    return e;
}

}  // namespace media
