// Storage for the frame index's largest tables, one record per packet or
// frame: several megabytes for an hour of video, filled once at open.
//
// Memory fresh from the system costs a page fault for every 4 KiB page the
// first time it is written, which for such a table costs more than filling
// it. A table of kMapFrom bytes or more gets a mapping of its own, and one of
// kHugeFrom or more is aligned to 2 MiB and offered to the kernel as
// transparent huge pages (MADV_HUGEPAGE): one fault each where the kernel has
// them on for areas that ask. Smaller tables are ordinary heap memory.
// Sanitizer builds keep the heap for all, so that every table stays checked.
//
// A mapping that is released goes to a small cache (kCachedMappings, and
// kCachedBytes in all; other big buffers keep caches of their own) from
// which the next table of that mapped length takes it, its pages already in
// memory: opening files one after another (or the same file again) then
// writes no fresh pages. The heap would give its freed
// memory back to the system at close, as these tables are its last. What
// the cache cannot hold is unmapped.
//
// Records are default-initialised where the table grows (resize), not
// cleared: the index writes every field of the frames it makes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace media {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = kHugePage;
constexpr size_t kMapFrom = size_t(256) << 10;  // a frame table of a few ten thousand frames
constexpr size_t kSmallPage = 4096;

// The mapped length of a table of `bytes`: whole huge pages from kHugeFrom
// on, else whole small pages.
inline size_t MappedLength(size_t bytes) {
    const size_t page = bytes >= kHugeFrom ? kHugePage : kSmallPage;
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

// Released mappings kept for reuse, by length: at most kCachedMappings
// tables, kCachedBytes in all.
constexpr size_t kCachedMappings = 16;
constexpr size_t kCachedBytes = size_t(64) << 20;

class TableCache {
public:
    // A cache of at most `mappings` (up to kCachedMappings) and `bytes` in all.
    // evicts: a released mapping that finds no room unmaps the oldest kept
    // ones until it fits (the newest sizes are the likeliest to be asked
    // again), rather than being unmapped itself.
    TableCache(size_t mappings, size_t bytes, bool evicts = false)
        : maxCount_(mappings < kCachedMappings ? mappings : kCachedMappings), maxBytes_(bytes),
          evicts_(evicts) {}

    // A kept mapping of exactly `length` bytes, or null.
    void* Take(size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < count_; ++i)
            if (kept_[i].length == length) {
                void* at = kept_[i].at;
                Drop(i);
                return at;
            }
        return nullptr;
    }

    // Keeps a released mapping; false when there is no room (the caller unmaps it).
    bool Keep(void* at, size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        if (evicts_ && length <= maxBytes_ && maxCount_ > 0)
            while (count_ == maxCount_ || length > maxBytes_ - bytes_) {
                munmap(kept_[0].at, kept_[0].length);
                Drop(0);
            }
        if (count_ == maxCount_ || length > maxBytes_ - bytes_) return false;
        kept_[count_++] = Mapping{at, length};
        bytes_ += length;
        return true;
    }

    // The frame index's tables; never destroyed: tables may outlive statics.
    static TableCache& Shared() {
        static TableCache* cache = new TableCache(kCachedMappings, kCachedBytes);
        return *cache;
    }

private:
    struct Mapping {
        void* at;
        size_t length;
    };
    // Forgets kept mapping i, the others keeping their order (oldest first).
    void Drop(size_t i) {
        bytes_ -= kept_[i].length;
        for (--count_; i < count_; ++i) kept_[i] = kept_[i + 1];
    }
    std::mutex lock_;
    Mapping kept_[kCachedMappings] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
    const size_t maxCount_;
    const size_t maxBytes_;
    const bool evicts_;
};

// `bytes` (at least kMapFrom) in a mapping of their own, which from kHugeFrom
// on starts on a huge page unless hugePages is false; from `cache` where it
// holds one of that length. Throws std::bad_alloc when the system has no room.
inline void* MapFrom(TableCache& cache, size_t bytes, bool hugePages = true) {
    const size_t length = MappedLength(bytes);
    if (void* kept = cache.Take(length)) return kept;
    if (bytes < kHugeFrom || !hugePages) {
        void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return at;
    }
    if (length > SIZE_MAX - kHugePage) throw std::bad_alloc();
    // Mapped one huge page longer, then cut to the aligned part.
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    void* at = reinterpret_cast<void*>(aligned);
    madvise(at, length, MADV_HUGEPAGE);  // a kernel without them: small pages
    return at;
}

// Gives a mapping of MapFrom back: to `cache` where it has room, else to the
// system. lazyFree: the kept pages are offered to the kernel (MADV_FREE),
// which may take them back under memory pressure until they are written again.
inline void UnmapTo(TableCache& cache, void* at, size_t bytes, bool lazyFree = false) {
    const size_t length = MappedLength(bytes);
    if (lazyFree) madvise(at, length, MADV_FREE);  // a kernel without it keeps them
    if (!cache.Keep(at, length)) munmap(at, length);
}

inline void* MapTable(size_t bytes) { return MapFrom(TableCache::Shared(), bytes); }
inline void UnmapTable(void* at, size_t bytes) { UnmapTo(TableCache::Shared(), at, bytes); }

template <class T>
struct BulkAllocator {
    using value_type = T;

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (!Mapped(bytes)) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(MapTable(bytes));
    }

    void deallocate(T* p, size_t n) {
        if (Mapped(n * sizeof(T))) UnmapTable(p, n * sizeof(T));
        else ::operator delete(p);
    }

    // A record made without a value is default-initialised: a plain record
    // is left as the memory holds it, one with member initialisers gets them.
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    static bool Mapped(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        (void)bytes;
        return false;
#else
        return bytes >= kMapFrom;
#endif
    }
};

template <class T, class U>
bool operator==(const BulkAllocator<T>&, const BulkAllocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const BulkAllocator<T>&, const BulkAllocator<U>&) { return false; }

template <class T>
using BulkTable = std::vector<T, BulkAllocator<T>>;

}  // namespace media
