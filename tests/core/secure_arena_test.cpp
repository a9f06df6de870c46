// The secure arena behind SecureBuffer: small secrets share slots of a few
// large regions, a slot is wiped when it is given back, and slots are
// taken and given back safely from many threads at once.
#include "core/secure_arena.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/secure_buffer.h"

using Tamvix::SecureBuffer;
using Tamvix::secure_arena_stats;

namespace {

SecureBuffer filled(size_t n, uint8_t value) {
    SecureBuffer buffer;
    buffer.resize(n);
    for (size_t i = 0; i < n; ++i) buffer.data()[i] = value;
    return buffer;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// As a process without the right to lock memory beyond its limit: the
// capability that overrides the limit goes, and the limit becomes zero.
void lose_memory_locking() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) == 0) {
        caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        syscall(SYS_capset, &header, caps);
    }
    const rlimit none{0, 0};
    setrlimit(RLIMIT_MEMLOCK, &none);
}

bool all_zero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

// Every way a buffer lets go of its slot leaves the slot zeroed. The arena
// keeps its regions, so the old slot can still be read.
TEST(SecureArena, ReleasedSlotIsZeroed) {
    const struct {
        const char* name;
        size_t size;
        std::function<void(SecureBuffer&)> release;
    } cases[] = {
        {"clear", 32, [](SecureBuffer& b) { b.clear(); }},
        {"clear of a 64-byte key", 64, [](SecureBuffer& b) { b.clear(); }},
        {"destruction", 32, [](SecureBuffer& b) { SecureBuffer gone(std::move(b)); }},
        {"copy assignment", 64, [](SecureBuffer& b) { b = filled(16, 0x11); }},
        {"move assignment", 32, [](SecureBuffer& b) { b = SecureBuffer(); }},
        {"resize to a slot", 32, [](SecureBuffer& b) { b.resize(64); }},
        {"resize to a large block", 64, [](SecureBuffer& b) { b.resize(200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecureBuffer buffer = filled(c.size, 0xA5);
        const uint8_t* slot = buffer.data();
        c.release(buffer);
        ASSERT_NE(buffer.data(), slot);
        EXPECT_TRUE(all_zero(slot, c.size));
    }
}

TEST(SecureArena, NewSlotStartsZeroed) {
    SecureBuffer buffer;
    buffer.resize(64);
    EXPECT_TRUE(all_zero(buffer.data(), 64));
}

TEST(SecureArena, ReleasedSlotIsReusedAndCounted) {
    const size_t in_use = secure_arena_stats().slots_in_use;
    SecureBuffer first = filled(32, 1);
    EXPECT_EQ(secure_arena_stats().slots_in_use, in_use + 1);
    const uint8_t* slot = first.data();
    first.clear();
    EXPECT_EQ(secure_arena_stats().slots_in_use, in_use);

    const SecureBuffer second = filled(64, 2);
    EXPECT_EQ(second.data(), slot);
    EXPECT_EQ(secure_arena_stats().slots_in_use, in_use + 1);
}

// Larger secrets keep a guarded block of their own.
TEST(SecureArena, LargeBuffersTakeNoSlot) {
    const size_t in_use = secure_arena_stats().slots_in_use;
    const SecureBuffer large = filled(65, 3);
    EXPECT_EQ(secure_arena_stats().slots_in_use, in_use);
}

TEST(SecureArena, ManySlotsAcrossRegions) {
    const SecureBuffer first = filled(32, 0);  // the arena has a region from here on
    const Tamvix::SecureArenaStats before = secure_arena_stats();
    ASSERT_GE(before.regions, 1u);
    const size_t per_region = before.slots_total / before.regions;
    const size_t count = 2 * per_region + 7;
    std::vector<SecureBuffer> buffers;
    std::set<const uint8_t*> slots;
    for (size_t i = 0; i < count; ++i) {
        buffers.push_back(filled(i % 2 ? 64 : 32, static_cast<uint8_t>(i)));
        slots.insert(buffers.back().data());
    }
    EXPECT_EQ(slots.size(), count);
    const Tamvix::SecureArenaStats full = secure_arena_stats();
    EXPECT_EQ(full.slots_in_use, before.slots_in_use + count);
    EXPECT_GE(full.regions, before.regions + 2);
    EXPECT_GE(full.slots_total, full.slots_in_use);
    // No slot overlaps another: every buffer still holds its own bytes.
    for (size_t i = 0; i < count; ++i) {
        const size_t n = buffers[i].size();
        ASSERT_EQ(std::vector<uint8_t>(buffers[i].data(), buffers[i].data() + n),
                  std::vector<uint8_t>(n, static_cast<uint8_t>(i)))
            << "buffer " << i;
    }
    buffers.clear();
    const Tamvix::SecureArenaStats after = secure_arena_stats();
    EXPECT_EQ(after.slots_in_use, before.slots_in_use);
    EXPECT_EQ(after.regions, full.regions);  // kept for the next burst

    // The next burst fits the regions already there.
    for (size_t i = 0; i < count; ++i) buffers.push_back(filled(32, 0));
    EXPECT_EQ(secure_arena_stats().regions, full.regions);
}

// Threads take and give back slots at once, across region growth; each
// checks that nobody else wrote into its slots.
TEST(SecureArena, ConcurrentTakeAndRelease) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    constexpr int kHeld = 200;  // together more than a region holds
    const size_t in_use = secure_arena_stats().slots_in_use;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<SecureBuffer> held;
                const auto mark = static_cast<uint8_t>(t * kRounds + round);
                for (int i = 0; i < kHeld; ++i) held.push_back(filled(i % 2 ? 64 : 32, mark));
                for (const SecureBuffer& buffer : held)
                    for (size_t i = 0; i < buffer.size(); ++i) failures[t] += buffer.data()[i] != mark;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(secure_arena_stats().slots_in_use, in_use);
}

// Memory that cannot be locked still works, and says so once: several new
// regions and a large block, one line on standard error.
TEST(SecureArenaDeathTest, UnlockableMemoryIsReportedOnce) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers replace mlock with a call that always succeeds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lose_memory_locking();
            const size_t count = 3 * 1024 + 1;
            std::vector<SecureBuffer> buffers;
            for (size_t i = 0; i < count; ++i) buffers.push_back(filled(32, 7));
            SecureBuffer large = filled(4096, 7);
            const bool held = secure_arena_stats().slots_in_use >= count && large.data()[4095] == 7;
            buffers.clear();
            large.clear();
            std::exit(held ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^Secure memory could not be locked \\(RLIMIT_MEMLOCK too low\\): secret keys may be swapped to disk\\.\n$");
}
