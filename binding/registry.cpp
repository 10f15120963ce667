// The live-object table: one hash map from address to entry under one lock.
#include "binding/registry.h"

#include <cstdlib>
#include <new>
#include <unordered_map>

namespace registry {

Entry::Entry(void* address, Kind kind, Release release, std::shared_ptr<Entry> owner)
    : address(address), kind(kind), owner(std::move(owner)), release(release) {}

Entry::~Entry() {
    if (release) release(address, releaseFlags);
    // Retired blocks go back through std::free, so only memory from the malloc family may be put
    // in the list.
    for (void* block : retired) std::free(block);
}

class Table {
public:
    static Table& Get() {
        static Table* table = new Table;  // never destroyed: objects may outlive exit handlers
        return *table;
    }

    Ref Add(void* address, Kind kind, Release release, const Ref& owner) {
        Ref entry;
        std::vector<Ref> dropped;  // released after the lock: a release may call in again
        try {
            entry = std::make_shared<Entry>(address, kind, release, owner);
            std::lock_guard<std::mutex> hold(mutex_);
            if (owner) owner->dependents.push_back(address);
            auto it = map_.find(address);
            // An entry already at this address describes an object that is gone, so its release
            // must not run: it would act on the new object. Ref(it->second) is a copy because
            // TakeOut moves the map's own reference away and erases the node.
            if (it != map_.end()) TakeOut(Ref(it->second), false, &dropped);
            map_.emplace(address, entry);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return entry;
    }

    Ref Find(const void* address) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = map_.find(const_cast<void*>(address));
        return it == map_.end() ? nullptr : it->second;
    }

    bool Remove(const Ref& entry, int flags, bool release) {
        // Declared before the guard, so it is destroyed after the mutex is unlocked. ReleaseImage
        // calls Find and Remove, which would deadlock if the mutex were still held.
        std::vector<Ref> dropped;
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = map_.find(entry->address);
        // The entry itself is compared, not just the address, so an old reference cannot remove a
        // new object that reused the address.
        if (it == map_.end() || it->second != entry) return false;
        entry->releaseFlags = flags;
        TakeOut(entry, release, &dropped);
        return true;
    }

    size_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return map_.size();
    }

private:
    // Under mutex_: marks the entry dead and moves it and its dependents out of
    // the map into dropped, which the caller lets go of after unlocking.
    void TakeOut(const Ref& entry, bool release, std::vector<Ref>* dropped) {
        entry->live.store(false, std::memory_order_release);
        if (!release) entry->release = nullptr;
        for (void* address : entry->dependents) {
            auto it = map_.find(address);
            // The dependents list holds bare addresses, and one may since have gone to another
            // object; the owner test leaves that one in the table. Only this one level of
            // dependents is taken out.
            if (it != map_.end() && it->second->owner == entry) {
                it->second->live.store(false, std::memory_order_release);
                dropped->push_back(std::move(it->second));
                map_.erase(it);
            }
        }
        entry->dependents.clear();
        auto it = map_.find(entry->address);
        if (it != map_.end() && it->second == entry) {
            dropped->push_back(std::move(it->second));
            map_.erase(it);
        }
    }

    // Guards map_ and also the dependents list of every entry.
    std::mutex mutex_;
    std::unordered_map<void*, Ref> map_;
};

Ref Add(void* address, Kind kind, Release release, const Ref& owner) {
    return Table::Get().Add(address, kind, release, owner);
}

Ref Find(const void* address) { return Table::Get().Find(address); }

bool Remove(const Ref& entry, int flags) { return Table::Get().Remove(entry, flags, true); }

void Forget(const Ref& entry) { Table::Get().Remove(entry, 0, false); }

size_t Count() { return Table::Get().Count(); }

}  // namespace registry
