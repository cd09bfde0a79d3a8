// The pool of large blocks (mem_big.h): a block is never handed out again
// while it is held, a reused message reads as zeros, and what the pool
// maps stays within its allowance, then falls back to the floor once the
// traffic stops, with no call to make it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kiv/rpc.h"
#include "mem_big.h"

namespace {

using namespace std::chrono_literals;

TEST(MemBig, EveryClassHoldsWhatItIsChosenFor) {
    EXPECT_EQ(kiv_big_class(KIV_BIG_MIN - 1), 0);
    EXPECT_EQ(kiv_big_class(KIV_BIG_MAX + 1), 0);
    for (uint8_t c = 1; kiv_big_class_size(c) != 0; c++) {
        const size_t size = kiv_big_class_size(c);
        for (size_t n : {size - 1, size, size + 1}) {
            const uint8_t k = kiv_big_class(n);
            if (!kiv_big_takes(n)) continue;
            ASSERT_GE(kiv_big_class_size(k), n) << n;
            if (k > 1) {
                ASSERT_LT(kiv_big_class_size(uint8_t(k - 1)), n) << n;
            }
        }
    }
}

// Threads take and give back blocks of a few sizes, each marking the
// blocks it holds at both ends and in the middle, and checking its marks
// before it gives one back.
TEST(MemBig, HeldBlocksAreNeverHandedOutAgain) {
    constexpr int kThreads = 4, kRounds = 3000, kHeld = 3;
    const size_t sizes[] = {KIV_BIG_MIN, (300u << 10) + 8, (1u << 20) + 512, (4u << 20) + 600};
    std::vector<std::thread> threads;
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            struct held_block {
                uint64_t* p;
                size_t n;
                uint64_t mark;
            };
            std::vector<held_block> held;
            auto marks_hold = [](const held_block& h) {
                const size_t words = h.n / 8;
                return h.p[0] == h.mark && h.p[words / 2] == h.mark && h.p[words - 1] == h.mark;
            };
            for (int i = 0; i < kRounds; i++) {
                if (held.size() == kHeld || (!held.empty() && i % 3 == 2)) {
                    const size_t k = size_t(i) % held.size();
                    if (!marks_hold(held[k])) bad[t]++;
                    kiv_big_put(held[k].p);
                    held.erase(held.begin() + long(k));
                    continue;
                }
                const size_t n = sizes[size_t(i * 7 + t) % 4];
                size_t dirty = 0;
                auto* p = static_cast<uint64_t*>(kiv_big_get(n, &dirty));
                ASSERT_NE(p, nullptr);
                held_block h{p, n, (uint64_t(t) << 32) | uint64_t(i)};
                p[0] = p[n / 16] = p[n / 8 - 1] = h.mark;
                held.push_back(h);
            }
            for (const held_block& h : held) {
                if (!marks_hold(h)) bad[t]++;
                kiv_big_put(h.p);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_EQ(kiv_big_get_stats().in_use_blocks, 0u);
}

// A message is zeros when it is allocated, even in a reused block that a
// larger one wrote all over before a smaller one.
TEST(MemBig, AReusedMessageIsZeros) {
    const uint32_t sizes[] = {(4u << 20) + (900u << 10), (4u << 20) + (500u << 10), (4u << 20) + (900u << 10)};
    ASSERT_EQ(kiv_big_class(sizes[0]), kiv_big_class(sizes[1]));
    uint64_t maps = 0;
    for (uint32_t len : sizes) {
        kiv_msg* m = kiv_rpc_alloc_output_msg(len);
        ASSERT_NE(m, nullptr);
        if (len == sizes[0]) maps = kiv_big_get_stats().maps;
        size_t nonzero = 0;
        for (uint32_t i = 0; i < len; i++) nonzero += m->buf[i] != 0;
        EXPECT_EQ(nonzero, 0u) << len;
        memset(m->buf, 0xa5, len);
        kiv_free_msg(m);
    }
    // The block of the first served the other two: the test saw reuse,
    // not fresh pages.
    EXPECT_EQ(kiv_big_get_stats().maps, maps);
}

TEST(MemBig, MapsWithinItsAllowanceAndFallsBackToTheFloor) {
    constexpr size_t kFloor = 4u << 20;
    constexpr int kBlocks = 24;
    kiv_big_set_policy(kFloor, 500);
    const size_t n = (1u << 20) + 512;
    std::vector<void*> held;
    for (int round = 0; round < 2; round++) {
        const uint64_t maps = kiv_big_get_stats().maps;
        for (int i = 0; i < kBlocks; i++) {
            size_t dirty = 0;
            held.push_back(kiv_big_get(n, &dirty));
            ASSERT_NE(held.back(), nullptr);
            const kiv_big_stats s = kiv_big_get_stats();
            ASSERT_LE(s.mapped, s.allowance);
        }
        // The second round finds the first's blocks idle.
        if (round == 1) {
            EXPECT_EQ(kiv_big_get_stats().maps, maps);
        }
        for (void* p : held) {
            kiv_big_put(p);
            const kiv_big_stats s = kiv_big_get_stats();
            ASSERT_LE(s.mapped, s.allowance);
        }
        held.clear();
        EXPECT_GT(kiv_big_get_stats().idle_blocks, 0u);
    }
    // Two periods without a call: the trimmer alone unmaps the peak.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (kiv_big_get_stats().mapped > kFloor && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const kiv_big_stats s = kiv_big_get_stats();
    EXPECT_LE(s.mapped, kFloor);
    EXPECT_LE(s.idle, kFloor);
    kiv_big_set_policy(KIV_BIG_IDLE_FLOOR, KIV_BIG_PERIOD_MS);
}

// A block the system does not map leaves nothing counted for it: the address
// space is held to what is mapped now and half the largest block. (Built
// with a sanitizer, blocks come from its malloc, which aborts rather than fail.)
TEST(MemBig, ABlockTheSystemDoesNotMapLeavesNothingCounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "blocks come from the sanitizer's malloc";
#endif
    const kiv_big_stats before = kiv_big_get_stats();
    rlimit was{};
    uint64_t pages = 0;
    ASSERT_TRUE(getrlimit(RLIMIT_AS, &was) == 0 && std::ifstream("/proc/self/statm") >> pages);
    const rlimit tight{pages * uint64_t(sysconf(_SC_PAGESIZE)) + KIV_BIG_MAX / 2, was.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &tight));
    size_t dirty = 0;
    void* p = kiv_big_get(KIV_BIG_MAX, &dirty);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &was));
    const kiv_big_stats after = kiv_big_get_stats();
    EXPECT_TRUE(!p && before.in_use == after.in_use && before.in_use_blocks == after.in_use_blocks &&
                before.maps == after.maps && after.mapped <= before.mapped)
        << "in use " << after.in_use << " (was " << before.in_use << "), maps " << after.maps << " (was "
        << before.maps << "), mapped " << after.mapped << " (was " << before.mapped << ")";
}

}  // namespace
