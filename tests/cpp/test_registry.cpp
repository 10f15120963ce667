// The live-object table under threads: entries found while live, released
// exactly once, when the last holder lets go; owners take their dependents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "binding/registry.h"

namespace {

std::atomic<int> gReleased{0};

void CountAndFree(void* object, int) {
    ++gReleased;
    std::free(object);
}

TEST(Registry, AddFindRemove) {
    gReleased = 0;
    void* object = std::malloc(8);
    registry::Ref entry = registry::Add(object, registry::Kind::Rect, CountAndFree);
    ASSERT_TRUE(entry);
    EXPECT_EQ(registry::Find(object), entry);
    EXPECT_TRUE(registry::Remove(entry, 0));
    EXPECT_FALSE(registry::Find(object));
    EXPECT_FALSE(registry::Remove(entry, 0));  // twice: refused, never a second release
    EXPECT_FALSE(entry->Live());
    EXPECT_EQ(gReleased, 0);  // still held here
    entry.reset();
    EXPECT_EQ(gReleased, 1);
}

TEST(Registry, OwnerTakesItsDependents) {
    gReleased = 0;
    void* reader = std::malloc(8);
    int frame = 0;
    registry::Ref owner = registry::Add(reader, registry::Kind::AviReader, CountAndFree);
    registry::Ref image = registry::Add(&frame, registry::Kind::Image, nullptr, owner);
    EXPECT_EQ(&image->Lock(), &owner->Lock());
    owner.reset();
    ASSERT_TRUE(registry::Remove(registry::Find(reader), 0));
    EXPECT_FALSE(registry::Find(&frame));
    EXPECT_FALSE(image->Live());
    EXPECT_EQ(gReleased, 0);  // the frame image keeps its reader alive
    image.reset();
    EXPECT_EQ(gReleased, 1);
}

// Threads making, finding, using under the object's lock and removing their
// own objects, while others probe the same addresses: every object is released
// once, and a found entry is always one of the right kind.
TEST(Registry, ManyThreads) {
    gReleased = 0;
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<void*> shared(kThreads, nullptr);
    std::atomic<bool> wrongKind{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* object = static_cast<int*>(std::malloc(sizeof(int)));
                registry::Ref entry = registry::Add(object, registry::Kind::Roi, CountAndFree);
                {
                    std::lock_guard<std::mutex> hold(entry->Lock());
                    *object = i;
                }
                // Another thread's object, by address: use it only through a live entry.
                if (registry::Ref other = registry::Find(
                        __atomic_load_n(&shared[(t + 1) % kThreads], __ATOMIC_ACQUIRE))) {
                    if (other->kind != registry::Kind::Roi) wrongKind = true;
                    std::lock_guard<std::mutex> hold(other->Lock());
                    if (other->Live()) ++*static_cast<int*>(other->address);
                }
                __atomic_store_n(&shared[t], object, __ATOMIC_RELEASE);
                registry::Remove(entry, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(wrongKind);
    EXPECT_EQ(gReleased, kThreads * kRounds);
}

}  // namespace
