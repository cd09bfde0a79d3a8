// Large blocks: the runtime's messages of KIV_BIG_MIN bytes and more (a DS
// read reply of 4 MiB, a write request, a registry page) come from a pool
// of their own rather than from malloc, so that the small allocations keep
// glibc's per-thread arenas while the large ones, often built on one
// thread and freed on another, do not leave each arena its own peak of
// freed blocks resident.
//
// A block is mapped at the size of its class (a quarter of a power of two
// apart, 256 KiB to 64 MiB, plus a page for the pool's record of it; its
// pages are touched only as far as it is used) and, once given back, kept
// idle for the next block of its class, so a steady stream of large
// messages costs no page faults. What the pool maps, in use and idle,
// stays within its allowance: the most it had in use in the current
// period (KIV_BIG_PERIOD_MS) and the one before, or KIV_BIG_IDLE_FLOOR if
// that is more. A block mapped anew unmaps idle ones of other classes
// past the allowance, and at the end of each period the idle blocks past
// the new allowance are unmapped, by the next call or, when none comes,
// by a thread of the pool's own (started with the first idle block past
// the floor): a freed peak stays resident for two periods at most. (A
// fixed cap on the idle blocks instead cost a quarter of a DS's 4-MiB
// read throughput at 128 MiB, and 40-60 % at 16-64 MiB, in page faults.)
//
// Built with a sanitizer, blocks come from malloc (the sanitizer sees
// them, and reports a leaked one), and AddressSanitizer is told that an
// idle block, and a block's bytes past those asked for, may not be
// touched. A block given back twice, or not from the pool, is fatal.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : size_t {
    KIV_BIG_MIN = size_t(256) << 10,
    KIV_BIG_MAX = size_t(64) << 20,
    KIV_BIG_IDLE_FLOOR = size_t(16) << 20,
};
enum : uint32_t { KIV_BIG_PERIOD_MS = 1000 };

// Whether a block of `n` bytes comes from the pool.
inline bool kiv_big_takes(size_t n) { return n >= KIV_BIG_MIN && n <= KIV_BIG_MAX; }

// A block of `n` bytes (kiv_big_takes(n)); NULL if none can be had (or an
// injected failure is due). Its first *dirty bytes may be other than
// zeros; the rest are zeros.
void* kiv_big_get(size_t n, size_t* dirty);
// Gives back a block kiv_big_get returned.
void kiv_big_put(void* p);

// The class of a block of `n` bytes, from 1 up (0: not the pool's), and
// the bytes of a block of class `cls`, at least every `n` of the class.
uint8_t kiv_big_class(size_t n);
size_t kiv_big_class_size(uint8_t cls);

struct kiv_big_stats {
    uint64_t in_use;         // bytes asked for of the blocks in use
    uint64_t in_use_blocks;
    uint64_t idle;           // bytes of the idle blocks that were ever touched (asked for)
    uint64_t idle_blocks;
    uint64_t mapped;         // bytes mapped (whole classes), in use and idle
    uint64_t allowance;      // what `mapped` may come to now
    uint64_t maps;           // blocks taken from the system so far
    uint64_t unmaps;         // blocks returned to it so far
};
kiv_big_stats kiv_big_get_stats();

// Test hook: the floor of the allowance and the period from now on; a
// period begins now with the allowance at the floor or what is in use,
// and the idle blocks past it are unmapped at once.
void kiv_big_set_policy(size_t idle_floor, uint32_t period_ms);

// mem.cpp: consumes one failure injected by kiv_mem_inject_failures, if any.
bool kiv_mem_take_injected_failure();
