// The pool of large blocks (mem_big.h).
#include "mem_big.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "kiv/base.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_BIG_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KIV_BIG_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KIV_BIG_ASAN)
#define KIV_BIG_ASAN 1
#endif
#if defined(KIV_BIG_ASAN) || defined(__SANITIZE_THREAD__)
#define KIV_BIG_SANITIZER 1
#endif

#ifdef KIV_BIG_ASAN
#include <sanitizer/asan_interface.h>
#define KIV_BIG_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KIV_BIG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KIV_BIG_POISON(p, n) ((void)(p), (void)(n))
#define KIV_BIG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Classes 1..kClasses: 2^e + q * 2^(e-2) bytes, q = 0..3, from 256 KiB
// (class 1) to 64 MiB (class 33).
constexpr int kMinShift = 18;
constexpr int kClasses = 33;
static_assert(size_t(1) << kMinShift == KIV_BIG_MIN);

// The pool's record of a block, at the start of the page before its bytes.
constexpr size_t kHead = 4096;
constexpr uint32_t kMagic = 0x6b626967;
enum : uint8_t { B_IN_USE = 1, B_IDLE = 2 };
struct block {
    uint32_t magic;
    uint8_t cls;
    uint8_t state;
    uint32_t asked;    // in use: the bytes its user asked for
    uint32_t touched;  // the most ever asked for: the bytes past it are zeros
    block* next;       // idle: the next of its class
};

char* bytes_of(block* b) { return reinterpret_cast<char*>(b) + kHead; }
block* block_of(void* p) { return reinterpret_cast<block*>(static_cast<char*>(p) - kHead); }
size_t mapping_of(uint8_t cls) { return kHead + kiv_big_class_size(cls); }

struct pool {
    std::mutex mu;
    std::condition_variable cv;  // the trimmer waits on it
    bool trimmer = false;        // started
    block* idle[kClasses + 1] = {};
    uint64_t held = 0;       // mapped bytes of the blocks in use
    uint64_t idle_held = 0;  // mapped bytes of the idle blocks
    size_t floor = KIV_BIG_IDLE_FLOOR;
    uint64_t period_ns = uint64_t(KIV_BIG_PERIOD_MS) * 1000000;
    uint64_t period_end = 0;
    // The most held in this period and in the one before.
    uint64_t peak = 0, peak_before = 0;
    kiv_big_stats st{};
};

void at_fork_prepare();
void at_fork_parent();
void at_fork_child();

// Never destroyed: messages may be freed by threads that outlive static
// destruction.
pool& the_pool() {
    static pool* p = [] {
        auto* q = new pool();
        pthread_atfork(at_fork_prepare, at_fork_parent, at_fork_child);
        return q;
    }();
    return *p;
}

// A child begins with the pool as its parent left it, without the trimmer.
void at_fork_prepare() { the_pool().mu.lock(); }
void at_fork_parent() { the_pool().mu.unlock(); }
void at_fork_child() {
    pool& pl = the_pool();
    new (&pl.cv) std::condition_variable();
    pl.trimmer = false;
    pl.mu.unlock();
}

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

uint64_t allowance(const pool& pl) { return std::max<uint64_t>({pl.floor, pl.peak, pl.peak_before}); }

// Whether the end of a period may unmap something: there are idle blocks
// and more is mapped than the floor.
bool trim_due(const pool& pl) { return pl.st.idle_blocks > 0 && pl.held + pl.idle_held > pl.floor; }

// Blocks taken off the idle lists, to be unmapped once the lock is let go.
struct release_list {
    block* head = nullptr;
};

void take_idle(pool& pl, block* b) {
    pl.idle_held -= mapping_of(b->cls);
    pl.st.idle -= b->touched;
    pl.st.idle_blocks--;
}

// Under the lock: takes the idle blocks past the allowance (the largest
// classes first) into `out`.
void trim(pool& pl, release_list* out) {
    const uint64_t allowed = allowance(pl);
    for (int c = kClasses; c >= 1 && pl.held + pl.idle_held > allowed; c--) {
        while (pl.idle[c] && pl.held + pl.idle_held > allowed) {
            block* b = pl.idle[c];
            pl.idle[c] = b->next;
            take_idle(pl, b);
            b->next = out->head;
            out->head = b;
            pl.st.unmaps++;
        }
    }
}

// Under the lock: ends the period if it is over, and trims.
void roll(pool& pl, uint64_t now, release_list* out) {
    if (now < pl.period_end) return;
    // A period with no call in it had nothing more in use than now.
    pl.peak_before = now < pl.period_end + pl.period_ns ? pl.peak : pl.held;
    pl.peak = pl.held;
    pl.period_end = now + pl.period_ns;
    trim(pl, out);
}

block* map_block(size_t size) {
#ifdef KIV_BIG_SANITIZER
    void* p = malloc(size);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
#endif
    return static_cast<block*>(p);
}

void unmap_block(block* b) {
    const size_t size = mapping_of(b->cls);
    b->magic = 0;
#ifdef KIV_BIG_SANITIZER
    KIV_BIG_UNPOISON(b, size);
    free(b);
#else
    munmap(b, size);
#endif
}

void release(release_list& l) {
    while (block* b = l.head) {
        l.head = b->next;
        unmap_block(b);
    }
}

// The trimmer: ends each period on time while something may be unmapped
// then, so that a freed peak goes even if no large block is asked for.
void trim_run() {
    pthread_setname_np(pthread_self(), "kiv-big-trim");
    pool& pl = the_pool();
    std::unique_lock<std::mutex> lk(pl.mu);
    for (;;) {
        if (!trim_due(pl)) {
            pl.cv.wait(lk);
            continue;
        }
        const uint64_t now = now_ns();
        if (now < pl.period_end) {
            pl.cv.wait_for(lk, std::chrono::nanoseconds(pl.period_end - now));
            continue;
        }
        release_list drop;
        roll(pl, now, &drop);
        lk.unlock();
        release(drop);
        lk.lock();
    }
}

// Under the lock, after a change: whether it made a trim due, which wakes
// the trimmer once the lock is let go; `*start`: it is not running yet.
bool trim_became_due(pool& pl, bool was_due, bool* start) {
    if (was_due || !trim_due(pl)) return false;
    *start = !pl.trimmer;
    pl.trimmer = true;
    return true;
}

// After a change under the lock that made a trim due: wakes the trimmer,
// started on the first call.
void wake_trimmer(pool& pl, bool start) {
    if (start) {
        try {
            std::thread(trim_run).detach();
        } catch (...) {
            // Without it a freed peak goes with the next call past its period.
        }
    } else {
        pl.cv.notify_one();
    }
}

}  // namespace

uint8_t kiv_big_class(size_t n) {
    if (!kiv_big_takes(n)) return 0;
    // 2^e < n <= 2^(e+1); the quarter of 2^e that n reaches, 1..4.
    const int e = 63 - __builtin_clzll(uint64_t(n - 1));
    const size_t quarter = size_t(1) << (e - 2);
    const size_t q = (n - (size_t(1) << e) + quarter - 1) / quarter;
    return uint8_t((e - kMinShift) * 4 + int(q) + 1);
}

size_t kiv_big_class_size(uint8_t cls) {
    if (cls < 1 || cls > kClasses) return 0;
    const int e = kMinShift + (cls - 1) / 4;
    const size_t q = size_t(cls - 1) % 4;
    return (size_t(1) << e) + q * (size_t(1) << (e - 2));
}

void* kiv_big_get(size_t n, size_t* dirty) {
    const uint8_t cls = kiv_big_class(n);
    *dirty = 0;
    if (cls == 0 || kiv_mem_take_injected_failure()) return nullptr;
    const size_t size = mapping_of(cls);
    pool& pl = the_pool();
    const uint64_t now = now_ns();
    release_list drop;
    block* b;
    bool wake = false, start = false;
    {
        std::lock_guard<std::mutex> g(pl.mu);
        roll(pl, now, &drop);
        const bool due = trim_due(pl);
        b = pl.idle[cls];
        if (b) {
            pl.idle[cls] = b->next;
            take_idle(pl, b);
        } else {
            pl.st.maps++;
        }
        pl.held += size;
        pl.peak = std::max(pl.peak, pl.held);
        // A new block unmaps idle ones of other classes past the allowance.
        if (!b) trim(pl, &drop);
        pl.st.in_use += n;
        pl.st.in_use_blocks++;
        wake = trim_became_due(pl, due, &start);
    }
    release(drop);
    if (wake) wake_trimmer(pl, start);
    if (!b) {
        b = map_block(size);
        if (!b) {
            std::lock_guard<std::mutex> g(pl.mu);
            pl.held -= size;
            pl.st.in_use -= n;
            pl.st.in_use_blocks--;
            pl.st.maps--;
            return nullptr;
        }
        KIV_BIG_POISON(reinterpret_cast<char*>(b) + sizeof *b, kHead - sizeof *b);
        b->magic = kMagic;
        b->cls = cls;
#ifdef KIV_BIG_SANITIZER
        b->touched = uint32_t(size - kHead);  // malloc's bytes are not zeros
#else
        b->touched = 0;  // fresh anonymous pages
#endif
    }
    b->state = B_IN_USE;
    b->asked = uint32_t(n);
    *dirty = std::min<size_t>(b->touched, n);
    b->touched = std::max(b->touched, uint32_t(n));
    b->next = nullptr;
    char* p = bytes_of(b);
    KIV_BIG_UNPOISON(p, n);
    KIV_BIG_POISON(p + n, size - kHead - n);
    return p;
}

void kiv_big_put(void* p) {
    if (!p) return;
    block* b = block_of(p);
    if (b->magic != kMagic || b->state != B_IN_USE)
        kiv_fatal("large block %p given back %s", p, b->magic == kMagic ? "twice" : "that is not the pool's");
    const size_t size = mapping_of(b->cls);
    // Untouchable before another thread may take it.
    KIV_BIG_POISON(p, size - kHead);
    pool& pl = the_pool();
    const uint64_t now = now_ns();
    release_list drop;
    bool wake = false, start = false;
    {
        // Kept idle: what is mapped does not change, and it was within the
        // allowance, which only the end of a period lowers, and trims to.
        std::lock_guard<std::mutex> g(pl.mu);
        const bool due = trim_due(pl);
        pl.held -= size;
        pl.st.in_use -= b->asked;
        pl.st.in_use_blocks--;
        b->state = B_IDLE;
        b->next = pl.idle[b->cls];
        pl.idle[b->cls] = b;
        pl.idle_held += size;
        pl.st.idle += b->touched;
        pl.st.idle_blocks++;
        roll(pl, now, &drop);
        wake = trim_became_due(pl, due, &start);
    }
    release(drop);
    if (wake) wake_trimmer(pl, start);
}

kiv_big_stats kiv_big_get_stats() {
    pool& pl = the_pool();
    std::lock_guard<std::mutex> g(pl.mu);
    kiv_big_stats s = pl.st;
    s.mapped = pl.held + pl.idle_held;
    s.allowance = allowance(pl);
    return s;
}

void kiv_big_set_policy(size_t idle_floor, uint32_t period_ms) {
    pool& pl = the_pool();
    release_list drop;
    {
        std::lock_guard<std::mutex> g(pl.mu);
        pl.floor = idle_floor;
        pl.period_ns = uint64_t(period_ms) * 1000000;
        pl.period_end = 0;
        roll(pl, now_ns(), &drop);
    }
    pl.cv.notify_one();
    release(drop);
}
