// The gate of a shared budget (see rpc_budget.h for the rule).
#include "rpc_budget.h"

#include <algorithm>

#include "kiv/io.h"

namespace {

enum : uint8_t { kIdle, kWaiting, kGranted };

constexpr int kMaxWakes = 16;

// An empty limit takes any frame: one larger than it would otherwise wait
// for ever. The slack and the reserve take only what fits them, so that no
// bulk frame fills them ahead of the small ones they are kept for.
bool fits(const rpc_gate* g, uint8_t pool, uint64_t cost) {
    return (pool == RPC_POOL_LIMIT && g->held[pool] == 0) || g->held[pool] + cost <= g->size[pool];
}

// A pool holding nothing but begun frames' bytes: they wait for steps, and
// no release would ever come from it.
bool all_begun(const rpc_gate* g, uint8_t pool) { return g->held[pool] && g->held[pool] == g->begun[pool]; }

// The class a frame waits in: one larger than its class's own pool waits
// for the limit alone, or it would hold up that pool's FIFO for ever.
uint8_t class_for(const rpc_gate* g, const rpc_gate_waiter* w, uint8_t cls, uint64_t cost) {
    cost = std::max(cost, w->frame);
    if (cls == RPC_CLASS_EMPTY && cost > g->size[RPC_POOL_SLACK])
        cls = w->reads ? RPC_CLASS_READER : RPC_CLASS_HOLDS;
    if (cls == RPC_CLASS_READER && cost > g->size[RPC_POOL_RESERVE]) return RPC_CLASS_HOLDS;
    return cls;
}

bool nobody_waits(const rpc_gate* g) {
    return !g->fifo[0].head && !g->fifo[1].head && !g->fifo[2].head && !g->fifo[RPC_CLASS_STEP].head;
}

// Whether a waiter of `cls` may have the reserve's room: a reader, or one
// that holds nothing and reads (the slack may be full of those that do not),
// or the step of a reader's frame that fits the reserve.
bool takes_reserve(const rpc_gate* g, const rpc_gate_waiter* w, uint8_t cls) {
    return cls == RPC_CLASS_READER || (cls == RPC_CLASS_EMPTY && w->reads) ||
           (cls == RPC_CLASS_STEP && w->reads && w->frame <= g->size[RPC_POOL_RESERVE]);
}

// w's step of `cost` may take the limit past its size: its frame's steps
// did, or nobody's do and a pool the step may take has no room for it and
// holds nothing but begun frames' bytes.
bool may_pass_size(const rpc_gate* g, const rpc_gate_waiter* w, uint64_t cost) {
    if (g->over == w) return true;
    if (g->over) return false;
    return all_begun(g, RPC_POOL_LIMIT) || (takes_reserve(g, w, RPC_CLASS_STEP) && all_begun(g, RPC_POOL_RESERVE) &&
                                            !fits(g, RPC_POOL_RESERVE, cost));
}

// The pool that takes `cost` for `w` of `cls` now, or RPC_POOLS. Room some
// waiter waits for goes only to one whose turn is in that pool (`turn`:
// RPC_POOLS when it has none).
uint8_t pick(const rpc_gate* g, const rpc_gate_waiter* w, uint8_t cls, uint64_t cost, uint8_t turn) {
    const bool steps_wait = g->fifo[RPC_CLASS_STEP].head;
    if (cls == RPC_CLASS_STEP) {
        // The oldest step of the limit's, or of the reserve's if it may
        // take the reserve.
        const bool first = !steps_wait || g->over == w;
        const bool first_reader = takes_reserve(g, w, cls) && !g->reserve_steps.head;
        if (first && (fits(g, RPC_POOL_LIMIT, cost) || g->over == w)) return RPC_POOL_LIMIT;
        if (first_reader && fits(g, RPC_POOL_RESERVE, cost)) return RPC_POOL_RESERVE;
        return (first || first_reader) && may_pass_size(g, w, cost) ? RPC_POOL_LIMIT : RPC_POOLS;
    }
    if (fits(g, RPC_POOL_LIMIT, cost) && (turn == RPC_POOL_LIMIT ? !steps_wait : nobody_waits(g)))
        return RPC_POOL_LIMIT;
    if (cls == RPC_CLASS_EMPTY && fits(g, RPC_POOL_SLACK, cost) &&
        (turn == RPC_POOL_SLACK || !g->fifo[cls].head))
        return RPC_POOL_SLACK;
    const bool reserve_steps_wait = g->reserve_steps.head;
    if (takes_reserve(g, w, cls) && fits(g, RPC_POOL_RESERVE, cost) &&
        (turn == RPC_POOL_RESERVE ? !reserve_steps_wait : !g->reserve.head && !reserve_steps_wait))
        return RPC_POOL_RESERVE;
    return RPC_POOLS;
}

void charge(rpc_gate* g, uint8_t pool, uint64_t n) {
    g->held[pool] += n;
    uint64_t now = g->total.fetch_add(n, std::memory_order_relaxed) + n;
    uint64_t p = g->peak.load(std::memory_order_relaxed);
    while (now > p && !g->peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}

// Charges an admission of w's; a part of a frame counts as a begun frame's,
// and a step that takes the limit past its size makes its frame the one
// whose steps may.
void charge_ask(rpc_gate* g, rpc_gate_waiter* w, uint8_t pool, uint64_t n) {
    charge(g, pool, n);
    if (!w->partial) return;
    g->begun[pool] += n;
    w->begun[pool] += n;
    if (pool == RPC_POOL_LIMIT && w->cls == RPC_CLASS_STEP && g->held[pool] > g->size[pool]) {
        g->over = w;
        w->over = true;
    }
}

// The reserve's list w is on, if any: steps come before frames.
rpc_gate_fifo& reserve_list(rpc_gate* g, const rpc_gate_waiter* w) {
    return w->cls == RPC_CLASS_STEP ? g->reserve_steps : g->reserve;
}

// Tickets grow, so both lists a waiter joins at their tails stay in ticket
// order: the reserve's head is the oldest waiter it serves, found without a
// walk down a FIFO of thousands under the lock.
void enqueue(rpc_gate* g, rpc_gate_waiter* w) {
    rpc_gate_fifo& q = g->fifo[w->cls];
    w->prev = q.tail;
    w->next = nullptr;
    (q.tail ? q.tail->next : q.head) = w;
    q.tail = w;
    if (takes_reserve(g, w, w->cls)) {
        rpc_gate_fifo& r = reserve_list(g, w);
        w->rprev = r.tail;
        w->rnext = nullptr;
        (r.tail ? r.tail->rnext : r.head) = w;
        r.tail = w;
    }
}

void unlink(rpc_gate* g, rpc_gate_waiter* w) {
    rpc_gate_fifo& q = g->fifo[w->cls];
    (w->prev ? w->prev->next : q.head) = w->next;
    (w->next ? w->next->prev : q.tail) = w->prev;
    w->prev = w->next = nullptr;
    if (rpc_gate_fifo& r = reserve_list(g, w); w->rprev || r.head == w) {
        (w->rprev ? w->rprev->rnext : r.head) = w->rnext;
        (w->rnext ? w->rnext->rprev : r.tail) = w->rprev;
        w->rprev = w->rnext = nullptr;
    }
    g->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (w->counts) {
        g->counted.fetch_sub(1, std::memory_order_relaxed);
        if (w->owner_waits) --*w->owner_waits;
    }
}

void grant(rpc_gate* g, rpc_gate_waiter* w, uint8_t pool) {
    unlink(g, w);
    w->pool = pool;
    charge_ask(g, w, pool, w->cost);
    if (w->cls != RPC_CLASS_STEP) {
        w->turn_left = std::max<int64_t>(0, int64_t(w->quantum) - int64_t(w->cost));
        w->turn_pool = pool;
    }
    w->state = kGranted;
    w->on_grant(w);
}

// The oldest waiter of all, whose turn the limit's room is once no step
// waits.
rpc_gate_waiter* oldest(const rpc_gate* g) {
    rpc_gate_waiter* o = nullptr;
    for (uint8_t cls = 0; cls < RPC_CLASS_STEP; cls++)
        if (const rpc_gate_fifo& q = g->fifo[cls]; q.head && (!o || q.head->ticket < o->ticket)) o = q.head;
    return o;
}

// Lets waiters in from the heads while their frames fit: the limit's room
// to the oldest of all, the slack's and the reserve's to the oldest of those
// they serve. Those let in are put in `woken`, up to its size; the rest of
// the room waits for the next call.
int admit(rpc_gate* g, rpc_gate_waiter** woken) {
    int n = 0;
    for (bool more = true; more && n < kMaxWakes;) {
        more = false;
        if (rpc_gate_waiter* w = g->fifo[RPC_CLASS_STEP].head) {
            // A reader's step the reserve has room for goes there (below).
            const bool reserve = takes_reserve(g, w, RPC_CLASS_STEP) && fits(g, RPC_POOL_RESERVE, w->cost);
            if (fits(g, RPC_POOL_LIMIT, w->cost) || (!reserve && may_pass_size(g, w, w->cost))) {
                grant(g, w, RPC_POOL_LIMIT);
                woken[n++] = w;
                more = true;
                continue;
            }
        } else if (rpc_gate_waiter* o = oldest(g); o && fits(g, RPC_POOL_LIMIT, o->cost)) {
            grant(g, o, RPC_POOL_LIMIT);
            woken[n++] = o;
            more = true;
            continue;
        }
        if (rpc_gate_waiter* w = g->fifo[RPC_CLASS_EMPTY].head; w && fits(g, RPC_POOL_SLACK, w->cost)) {
            grant(g, w, RPC_POOL_SLACK);
            woken[n++] = w;
            more = true;
        }
        if (rpc_gate_waiter* w = g->reserve_steps.head; w && n < kMaxWakes) {
            // A reader's step is served by the reserve, or, when nothing
            // held there can be released, past the limit's size.
            const bool room = fits(g, RPC_POOL_RESERVE, w->cost);
            if (room || may_pass_size(g, w, w->cost)) {
                grant(g, w, room ? RPC_POOL_RESERVE : RPC_POOL_LIMIT);
                woken[n++] = w;
                more = true;
            }
        } else if (rpc_gate_waiter* r = g->reserve.head; r && n < kMaxWakes && fits(g, RPC_POOL_RESERVE, r->cost)) {
            grant(g, r, RPC_POOL_RESERVE);
            woken[n++] = r;
            more = true;
        }
    }
    return n;
}

// Releases and admits, then wakes those let in outside the lock.
void release_and_wake(rpc_gate* g, uint8_t pool, uint64_t n) {
    rpc_gate_waiter* woken[kMaxWakes];
    int k;
    do {
        std::unique_lock<std::mutex> l(g->mu);
        if (n) {
            KIV_BUG_ON(g->held[pool] < n);
            g->held[pool] -= n;
            g->total.fetch_sub(n, std::memory_order_relaxed);
            n = 0;
        }
        k = admit(g, woken);
        l.unlock();
        for (int i = 0; i < k; i++) woken[i]->wake(woken[i]);
    } while (k == kMaxWakes);
}

}  // namespace

void rpc_gate_init(rpc_gate* g, uint64_t limit) {
    g->size[RPC_POOL_LIMIT] = limit;
    g->size[RPC_POOL_SLACK] = limit / 8;
    g->size[RPC_POOL_RESERVE] = limit / 8;
}

bool rpc_gate_ask(rpc_gate* g, rpc_gate_waiter* w, uint64_t cost, uint8_t cls, uint64_t quantum, uint8_t* pool) {
    std::lock_guard<std::mutex> l(g->mu);
    KIV_BUG_ON(w->state != kIdle);
    cls = class_for(g, w, cls, cost);
    const bool in_turn = w->turn_left >= int64_t(cost);
    uint8_t p = pick(g, w, cls, cost, in_turn ? w->turn_pool : uint8_t(RPC_POOLS));
    w->cls = cls;
    if (p != RPC_POOLS) charge_ask(g, w, p, cost);
    if (p != RPC_POOLS && cls != RPC_CLASS_STEP) {
        if (in_turn) {
            w->turn_left -= int64_t(cost);
        } else if (nobody_waits(g)) {
            w->turn_left = std::max<int64_t>(0, int64_t(quantum) - int64_t(cost));
            w->turn_pool = p;
        } else {
            w->turn_left = 0;
        }
    }
    if (p != RPC_POOLS) {
        *pool = p;
        return true;
    }
    w->cost = cost;
    w->quantum = quantum;
    w->turn_left = 0;
    w->ticket = g->next_ticket++;
    w->state = kWaiting;
    enqueue(g, w);
    g->waiters.fetch_add(1, std::memory_order_relaxed);
    if (w->counts) {
        g->counted.fetch_add(1, std::memory_order_relaxed);
        if (w->owner_waits) ++*w->owner_waits;
    }
    return false;
}

bool rpc_gate_take_grant(rpc_gate* g, rpc_gate_waiter* w, uint8_t* pool) {
    std::lock_guard<std::mutex> l(g->mu);
    if (w->state != kGranted) return false;
    w->state = kIdle;
    *pool = w->pool;
    return true;
}

void rpc_gate_cancel(rpc_gate* g, rpc_gate_waiter* w) {
    uint64_t back = 0;
    uint8_t pool = RPC_POOL_LIMIT;
    {
        std::lock_guard<std::mutex> l(g->mu);
        if (w->state == kWaiting) {
            unlink(g, w);
            // The head leaving may let the next in: room it could not take
            // may fit the one behind.
            back = 0;
        } else if (w->state == kGranted) {
            back = w->cost;
            pool = w->pool;
            if (w->partial) {
                g->begun[pool] -= back;
                w->begun[pool] -= back;
                // Its frame holds nothing more in the limit: nothing would
                // end its steps' right to take it past its size.
                if (!w->begun[RPC_POOL_LIMIT] && g->over == w) {
                    g->over = nullptr;
                    w->over = false;
                }
            }
        } else {
            return;
        }
        w->state = kIdle;
    }
    release_and_wake(g, pool, back);
}

void rpc_gate_charge(rpc_gate* g, uint8_t pool, uint64_t n) {
    if (!n) return;
    std::lock_guard<std::mutex> l(g->mu);
    charge(g, pool, n);
}

void rpc_gate_release(rpc_gate* g, uint8_t pool, uint64_t n) {
    if (n) release_and_wake(g, pool, n);
}

void rpc_gate_end_frame(rpc_gate* g, rpc_gate_waiter* w) {
    {
        std::lock_guard<std::mutex> l(g->mu);
        for (uint8_t pool = 0; pool < RPC_POOL_LOOSE; pool++) {
            g->begun[pool] -= w->begun[pool];
            w->begun[pool] = 0;
        }
        if (g->over == w) g->over = nullptr;
        w->over = false;
    }
    release_and_wake(g, RPC_POOL_LIMIT, 0);
}

uint32_t rpc_gate_waiting_besides(rpc_gate* g, const uint32_t* own) {
    std::lock_guard<std::mutex> l(g->mu);
    return g->counted.load(std::memory_order_relaxed) - (own ? *own : 0);
}
