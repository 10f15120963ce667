// The process's count of readers that decode on threads: readers in the low
// half of one word, a generation in the high half, so that both are read in
// one atomic load and every join or leave changes the word.
#include "platform/media/decoder_budget.h"

#include <atomic>

namespace budget {
namespace {

constexpr uint64_t kOneReader = 1;
constexpr uint64_t kOneGeneration = uint64_t(1) << 32;

std::atomic<uint64_t> seats{0};

}  // namespace

void Join() { seats.fetch_add(kOneGeneration + kOneReader, std::memory_order_relaxed); }

void Leave() { seats.fetch_add(kOneGeneration - kOneReader, std::memory_order_relaxed); }

Seats Now() {
    const uint64_t word = seats.load(std::memory_order_relaxed);
    return Seats{int32_t(uint32_t(word)), uint32_t(word >> 32)};
}

}  // namespace budget
