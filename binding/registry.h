// The process's table of live native objects, shared by the four modules.
//
// Every object a module hands to Python as a handle is entered here with its
// kind when it is made and removed when the script releases it, so that a
// handle naming a released, forged or other-kind address is refused instead of
// read. The table lives in one shared library (libvelregistry.so, beside the
// modules, found through their RPATH $ORIGIN), so whichever module is imported
// first, all four see one table.
//
// Lifetime: the table holds one reference to each entry, and so does every call
// running on the object (and every pixel view of an image). Remove takes the
// entry out of the table at once (its handle stops working) and the object's
// release runs when the last reference goes, so a call running on another
// thread finishes on live memory.
//
// Each entry carries the object's lock; an entry that belongs to another (a
// reader's frame image, a movie cell) uses its owner's lock and keeps its owner
// alive. Addresses may be reused: a new object can get a released one's
// address, and then the old handle names the new object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace registry {

enum class Kind : uint8_t {
    Image,        // VelImage (also named by _p_IplImage handles)
    Roi,          // VelImageROI
    AviReader,    // CAVIFileReader
    AviWriter,    // CAVIFileWriter
    MovieReader,  // QTMovieReader
    Movie,        // a cell holding a movie reference
    Blitter,      // CVelImageBlitter
    Rect,         // RECT
    Hdc,          // a cell holding a device-context value
};

// Releases the object at address; flags are what Remove was given.
using Release = void (*)(void* address, int flags);

struct Entry {
    Entry(void* address, Kind kind, Release release, std::shared_ptr<Entry> owner);
    ~Entry();  // runs the release, then frees the retired pixel blocks
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The lock that keeps calls on this object in turn: the owner's, if any.
    std::mutex& Lock() { return owner ? owner->Lock() : mutex; }
    bool Live() const { return live.load(std::memory_order_acquire); }

    void* const address;
    const Kind kind;
    const std::shared_ptr<Entry> owner;  // the reader of a frame image or movie cell
    std::atomic<int> views{0};           // pixel views alive on this image
    // Pixel blocks an image gave up while viewed; freed when the entry ends.
    // Changed under Lock().
    std::vector<void*> retired;

private:
    friend class Table;
    std::mutex mutex;
    std::atomic<bool> live{true};
    Release release;   // null: nothing to run (owned by another, or already freed)
    int releaseFlags = 0;
    std::vector<void*> dependents;  // addresses removed with this entry
};

using Ref = std::shared_ptr<Entry>;

// Enters a new object. An owner's entry removes this one with itself. An entry
// left at the same address (its object freed behind the table's back) is
// dropped first. Null when memory runs out.
Ref Add(void* address, Kind kind, Release release, const Ref& owner = nullptr);

// The live entry at address, or null: one hash probe under the table's lock.
Ref Find(const void* address);

// Takes the entry, and those it owns, out of the table; the release runs with
// flags when the last reference goes. False when it was no longer there.
bool Remove(const Ref& entry, int flags);

// Takes the entry out without any release: its object is gone already.
void Forget(const Ref& entry);

// Number of live entries (for tests).
size_t Count();

}  // namespace registry
