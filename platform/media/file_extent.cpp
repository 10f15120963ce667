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

bool ReadAt(const FileBytes& fd, int64_t at, uint8_t* out, size_t n) {
    return ReadBytes(fd, out, n, at) == ssize_t(n);
}

// AVI: "RIFF" size "AVI ", then for files past a gigabyte "RIFF" size "AVIX"
// chunks. FFmpeg's muxer leaves 0xFFFFFFFF in a size it has not written yet.
int64_t RiffEnd(const FileBytes& fd, int64_t fileSize) {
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

// An MP4 or MOV atom: a 32-bit size (1: a 64-bit size follows; 0: to the end
// of its parent) and a four-letter type, then its body.
struct Atom {
    uint8_t type[4];
    int64_t body;  // where its body starts
    int64_t end;   // where it ends, as its size says (it may lie past its parent)
};

// NoHeader: no header fits before the parent's end; NoSize: the 64-bit size
// does not (the type is read); Bad: the size is smaller than the header.
enum class AtomRead { Ok, NoHeader, NoSize, Bad };

// The atom whose header is at `at`, inside a parent that ends at `limit`.
AtomRead ReadAtom(const FileBytes& fd, int64_t at, int64_t limit, Atom* a) {
    uint8_t h[16];
    if (at + 8 > limit || !ReadAt(fd, at, h, 8)) return AtomRead::NoHeader;
    std::memcpy(a->type, h + 4, 4);
    int64_t size = Be32(h);
    a->body = at + 8;
    if (size == 1) {
        if (at + 16 > limit || !ReadAt(fd, at + 8, h + 8, 8)) return AtomRead::NoSize;
        const uint64_t wide = uint64_t(Be32(h + 8)) << 32 | Be32(h + 12);
        if (wide > uint64_t(INT64_MAX / 2)) return AtomRead::Bad;
        size = int64_t(wide);
        a->body = at + 16;
    } else if (size == 0) {
        size = limit - at;
    }
    if (size < a->body - at) return AtomRead::Bad;
    a->end = at + size;
    return AtomRead::Ok;
}

bool IsType(const Atom& a, const char* type) { return std::memcmp(a.type, type, 4) == 0; }

// MP4 and MOV: atoms from the start of the file. The first must be one such
// files start with, so that no other file is taken for one.
int64_t AtomsEnd(const FileBytes& fd, int64_t fileSize, bool* index) {
    int64_t at = 0;
    for (int part = 0; part < kMaxParts && at + 8 <= fileSize; ++part) {
        Atom a;
        const AtomRead r = ReadAtom(fd, at, fileSize, &a);
        if (r == AtomRead::NoHeader) break;
        if (!KnownAtom(a.type)) return part == 0 ? -1 : at;
        if (IsType(a, "moov")) *index = true;
        if (r == AtomRead::NoSize) return at + 16;
        if (r == AtomRead::Bad) return part == 0 ? -1 : at;
        at = a.end;
    }
    return at > 0 ? at : -1;
}

// The first child of `parent` of the given type; false when there is none
// (or the children cannot be followed to it).
bool Child(const FileBytes& fd, const Atom& parent, const char* type, Atom* child) {
    int64_t at = parent.body;
    for (int part = 0; part < kMaxParts && at < parent.end; ++part) {
        if (ReadAtom(fd, at, parent.end, child) != AtomRead::Ok) return false;
        if (IsType(*child, type)) return child->end <= parent.end;
        at = child->end;
    }
    return false;
}

uint64_t Be64(const uint8_t* b) { return uint64_t(Be32(b)) << 32 | Be32(b + 4); }

// A duration field that says "not known": every bit set.
bool Unknown(uint64_t value, bool wide) { return value == (wide ? UINT64_MAX : 0xFFFFFFFFu); }

// The time scale and duration of a movie or media header (mvhd, mdhd): after
// the version, flags and two times (32-bit in version 0, 64-bit in 1).
bool HeaderTimes(const FileBytes& fd, const Atom& a, uint32_t* scale, uint64_t* duration) {
    uint8_t h[32];
    if (a.end - a.body < 20 || !ReadAt(fd, a.body, h, 20)) return false;
    const bool wide = h[0] == 1;
    if (wide && (a.end - a.body < 32 || !ReadAt(fd, a.body, h, 32))) return false;
    *scale = Be32(h + (wide ? 20 : 12));
    *duration = wide ? Be64(h + 24) : Be32(h + 16);
    if (Unknown(*duration, wide)) *duration = 0;
    return *scale > 0;
}

// A track header's track number and duration (in the movie's time scale).
bool TrackHeader(const FileBytes& fd, const Atom& a, uint32_t* id, uint64_t* duration) {
    uint8_t h[36];
    if (a.end - a.body < 24 || !ReadAt(fd, a.body, h, 24)) return false;
    const bool wide = h[0] == 1;
    if (wide && (a.end - a.body < 36 || !ReadAt(fd, a.body, h, 36))) return false;
    *id = Be32(h + (wide ? 20 : 12));
    *duration = wide ? Be64(h + 28) : Be32(h + 20);
    if (Unknown(*duration, wide)) *duration = 0;
    return true;
}

// The sum of an edit list's segment durations (in the movie's time scale);
// false when it has none or the sum does not fit.
bool EditsLength(const FileBytes& fd, const Atom& elst, uint64_t* sum) {
    uint8_t h[8];
    if (elst.end - elst.body < 8 || !ReadAt(fd, elst.body, h, 8)) return false;
    const bool wide = h[0] == 1;
    const int64_t entry = wide ? 20 : 12;
    const int64_t count = std::min<int64_t>(Be32(h + 4), (elst.end - elst.body - 8) / entry);
    *sum = 0;
    uint8_t chunk[240];  // whole entries of either size
    for (int64_t i = 0; i < count;) {
        const int64_t n = std::min<int64_t>(count - i, int64_t(sizeof chunk) / entry);
        if (!ReadAt(fd, elst.body + 8 + i * entry, chunk, size_t(n * entry))) return false;
        for (int64_t k = 0; k < n; ++k) {
            const uint8_t* e = chunk + k * entry;
            const uint64_t d = wide ? Be64(e) : Be32(e);
            if (d > uint64_t(INT64_MAX) - *sum) return false;
            *sum += d;
        }
        i += n;
    }
    return count > 0;
}

// A track's stated length, as Mp4TrackLength gives it.
bool StatedTrackLength(const FileBytes& fd, const Atom& trak, uint32_t movieScale, TrackLength* length) {
    Atom edts, elst, mdia, mdhd;
    uint64_t sum = 0;
    if (Child(fd, trak, "edts", &edts) && Child(fd, edts, "elst", &elst) && EditsLength(fd, elst, &sum) &&
        sum > 0) {
        *length = TrackLength{int64_t(sum), movieScale};
        return true;
    }
    Atom tkhd;
    uint32_t id = 0;
    uint64_t duration = 0;
    if (Child(fd, trak, "tkhd", &tkhd) && TrackHeader(fd, tkhd, &id, &duration) && duration > 0 &&
        duration <= uint64_t(INT64_MAX)) {
        *length = TrackLength{int64_t(duration), movieScale};
        return true;
    }
    uint32_t mediaScale = 0;
    if (Child(fd, trak, "mdia", &mdia) && Child(fd, mdia, "mdhd", &mdhd) &&
        HeaderTimes(fd, mdhd, &mediaScale, &duration) && duration > 0 && duration <= uint64_t(INT64_MAX)) {
        *length = TrackLength{int64_t(duration), mediaScale};
        return true;
    }
    return false;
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
int64_t SegmentEnd(const FileBytes& fd, int64_t fileSize) {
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
int64_t MoviChunksEnd(const FileBytes& fd, int64_t at, int64_t fileSize) {
    uint8_t h[12];
    while (at + 8 <= fileSize && ReadBytes(fd, h, 12, at) >= 8) {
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
std::vector<std::pair<int64_t, int64_t>> AviMoviLists(const FileBytes& fd, int64_t fileSize) {
    std::vector<std::pair<int64_t, int64_t>> lists;
    uint8_t h[12];
    for (int64_t riff = 0; riff + 12 <= fileSize;) {
        if (ReadBytes(fd, h, 12, riff) != 12 || std::memcmp(h, "RIFF", 4) != 0) break;
        const int64_t riffEnd = StatedEnd(riff, Le32(h + 4), fileSize);
        for (int64_t at = riff + 12; at + 12 <= (riffEnd < 0 ? fileSize : riffEnd);) {
            if (ReadBytes(fd, h, 12, at) != 12) break;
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

bool Mp4TrackLength(const FileBytes& fd, int64_t fileSize, uint32_t trackId, TrackLength* length) {
    Atom moov{}, mvhd, trak;
    int64_t at = 0;
    bool found = false;
    for (int part = 0; part < kMaxParts && !found && at < fileSize; ++part) {
        if (ReadAtom(fd, at, fileSize, &moov) != AtomRead::Ok) return false;
        found = IsType(moov, "moov");
        at = moov.end;
    }
    if (!found) return false;
    moov.end = std::min(moov.end, fileSize);
    uint32_t movieScale = 0;
    uint64_t movieDuration = 0;
    if (!Child(fd, moov, "mvhd", &mvhd) || !HeaderTimes(fd, mvhd, &movieScale, &movieDuration)) return false;
    at = moov.body;
    for (int part = 0; part < kMaxParts && at < moov.end; ++part) {
        if (ReadAtom(fd, at, moov.end, &trak) != AtomRead::Ok) return false;
        at = trak.end;
        Atom tkhd;
        uint32_t id = 0;
        uint64_t duration = 0;
        if (IsType(trak, "trak") && trak.end <= moov.end && Child(fd, trak, "tkhd", &tkhd) &&
            TrackHeader(fd, tkhd, &id, &duration) && id == trackId)
            return StatedTrackLength(fd, trak, movieScale, length);
    }
    return false;
}

FileExtent ReadFileExtent(const FileBytes& fd, int64_t fileSize) {
    FileExtent e;
    uint8_t head[4];
    if (!fd.Readable() || fileSize < 8 || !ReadAt(fd, 0, head, 4)) return e;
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
