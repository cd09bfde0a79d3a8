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

// The limit holds nothing but begun frames' bytes: they wait for their
// peers or for steps, and no release may come from it.
bool all_begun(const rpc_gate* g) {
    return g->held[RPC_POOL_LIMIT] && g->held[RPC_POOL_LIMIT] == g->begun;
}

// The class a frame waits in. One larger than its class's own pool waits
// for the limit alone, or it would hold up that pool's FIFO for ever; so
// does the first part of a frame not all come: the slack and the reserve
// are kept for frames that go at once.
uint8_t class_for(const rpc_gate* g, const rpc_gate_waiter* w, uint8_t cls, uint64_t cost) {
    if (cls == RPC_CLASS_STEP) return cls;
    if (w->partial) return RPC_CLASS_HOLDS;
    cost = std::max(cost, w->frame);
    if (cls == RPC_CLASS_EMPTY && cost > g->size[RPC_POOL_SLACK])
        cls = w->reads ? RPC_CLASS_READER : RPC_CLASS_HOLDS;
    if (cls == RPC_CLASS_READER && cost > g->size[RPC_POOL_RESERVE]) return RPC_CLASS_HOLDS;
    return cls;
}

// A frame not all come may begin: the frames begun in the limit, counted
// whole, fit it with it (or none is begun), so that they can all be whole
// at once and never wait for each other.
bool commit_fits(const rpc_gate* g, const rpc_gate_waiter* w) {
    return !g->committed || g->committed + w->commit <= g->size[RPC_POOL_LIMIT];
}

// The oldest new frame of all that may have the limit's room once no step
// waits: a frame not all come waiting for begun frames to end is passed by
// frames all come, which begin nothing.
rpc_gate_waiter* oldest(const rpc_gate* g) {
    rpc_gate_waiter* o = nullptr;
    for (const rpc_gate_fifo& q : g->fifo)
        if (q.head && (!o || q.head->ticket < o->ticket)) o = q.head;
    if (rpc_gate_waiter* b = g->begins.head; b && commit_fits(g, b) && (!o || b->ticket < o->ticket)) o = b;
    return o;
}

bool nobody_waits(const rpc_gate* g) { return !g->steps.head && !g->begins.head && !oldest(g); }

// The FIFO w waits in: steps, frames not all come, or new frames by class.
rpc_gate_fifo* fifo_of(rpc_gate* g, const rpc_gate_waiter* w) {
    if (w->cls == RPC_CLASS_STEP) return &g->steps;
    return w->partial ? &g->begins : &g->fifo[w->cls];
}

// Whether a new frame of `cls` may have the reserve's room: a reader's, or
// one of a connection that holds nothing and reads (the slack may be full
// of those that do not).
bool takes_reserve(const rpc_gate_waiter* w, uint8_t cls) {
    return cls == RPC_CLASS_READER || (cls == RPC_CLASS_EMPTY && w->reads);
}

// A reader's step, of a frame no larger than the reserve, may have the
// reserve's room that no new frame waits for: a reader goes on beside bulk
// steps that wait for the limit.
bool step_takes_reserve(const rpc_gate* g, const rpc_gate_waiter* w) {
    return w->cls == RPC_CLASS_STEP && w->reads && w->frame <= g->size[RPC_POOL_RESERVE];
}

// w may take the limit past its size: its frame's steps do already; or
// nobody's do, the limit is within its size (what the last frame past it
// took is given back) and holds nothing but begun frames' bytes, and w is
// the oldest waiter whose frame is whole in hand (it goes at once, and gives
// its room back as any request does), or, when no such waiter waits, the
// oldest step.
bool may_pass_size(const rpc_gate* g, const rpc_gate_waiter* w) {
    if (g->over == w) return true;
    if (g->over || g->held[RPC_POOL_LIMIT] > g->size[RPC_POOL_LIMIT] || !all_begun(g)) return false;
    if (w->ends) return !g->ends.head || g->ends.head == w;
    return w->cls == RPC_CLASS_STEP && !g->ends.head && (!g->steps.head || g->steps.head == w);
}

// The pool that takes `cost` for `w` of `cls` now, or RPC_POOLS. Room some
// waiter waits for goes only to one whose turn is in that pool (`turn`:
// RPC_POOLS when it has none), and the limit's never past a step.
uint8_t pick(const rpc_gate* g, const rpc_gate_waiter* w, uint8_t cls, uint64_t cost, uint8_t turn) {
    const bool room = fits(g, RPC_POOL_LIMIT, cost);
    if (w->ends && may_pass_size(g, w)) return RPC_POOL_LIMIT;
    if (cls == RPC_CLASS_STEP) {
        if ((room && !g->steps.head) || (!room && may_pass_size(g, w))) return RPC_POOL_LIMIT;
        const bool reserve = step_takes_reserve(g, w) && !g->reserve.head && !g->reserve_steps.head;
        return reserve && fits(g, RPC_POOL_RESERVE, cost) ? RPC_POOL_RESERVE : RPC_POOLS;
    }
    // Nobody waits for the limit ahead of w.
    const bool first = !oldest(g);
    if (w->partial) {
        const bool begins = turn == RPC_POOL_LIMIT || (first && !g->begins.head);
        return room && !g->steps.head && commit_fits(g, w) && begins ? RPC_POOL_LIMIT : RPC_POOLS;
    }
    if (room && !g->steps.head && (turn == RPC_POOL_LIMIT || first)) return RPC_POOL_LIMIT;
    if (cls == RPC_CLASS_EMPTY && fits(g, RPC_POOL_SLACK, cost) && (turn == RPC_POOL_SLACK || !g->fifo[cls].head))
        return RPC_POOL_SLACK;
    if (takes_reserve(w, cls) && fits(g, RPC_POOL_RESERVE, cost) && (turn == RPC_POOL_RESERVE || !g->reserve.head))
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

// Charges an admission of w's. A part of a frame counts as a begun frame's,
// and one that takes the limit past its size (a step, or a first part larger
// than an empty limit) makes its frame the one past it. Every byte a frame
// takes counts against its connection's turn.
void charge_ask(rpc_gate* g, rpc_gate_waiter* w, uint8_t pool, uint64_t n) {
    charge(g, pool, n);
    if (w->cls == RPC_CLASS_STEP) w->turn_left = std::max<int64_t>(0, w->turn_left - int64_t(n));
    // Only the limit's begun bytes wait on their peers: a reader's step the
    // reserve took is let in only with room for it, and passes nobody.
    if (!w->partial || pool != RPC_POOL_LIMIT) return;
    g->begun += n;
    w->begun += n;
    if (w->cls != RPC_CLASS_STEP) {
        g->committed += w->commit;
        w->committed = w->commit;
    }
    if (g->held[pool] > g->size[pool]) g->over = w;
}

void push(rpc_gate_fifo& q, rpc_gate_waiter* w, rpc_gate_waiter* rpc_gate_waiter::*prev,
          rpc_gate_waiter* rpc_gate_waiter::*next) {
    w->*prev = q.tail;
    w->*next = nullptr;
    (q.tail ? q.tail->*next : q.head) = w;
    q.tail = w;
}

void pull(rpc_gate_fifo& q, rpc_gate_waiter* w, rpc_gate_waiter* rpc_gate_waiter::*prev,
          rpc_gate_waiter* rpc_gate_waiter::*next) {
    if (!(w->*prev) && q.head != w) return;
    (w->*prev ? (w->*prev)->*next : q.head) = w->*next;
    (w->*next ? (w->*next)->*prev : q.tail) = w->*prev;
    w->*prev = w->*next = nullptr;
}

// Tickets grow, so every list a waiter joins at its tail stays in ticket
// order: the reserve's head is the oldest new frame it serves, the ends'
// the oldest frame whole in hand, each found without a walk down a FIFO of
// thousands under the lock.
void enqueue(rpc_gate* g, rpc_gate_waiter* w) {
    const bool step = w->cls == RPC_CLASS_STEP;
    push(*fifo_of(g, w), w, &rpc_gate_waiter::prev, &rpc_gate_waiter::next);
    if (!step && takes_reserve(w, w->cls)) push(g->reserve, w, &rpc_gate_waiter::rprev, &rpc_gate_waiter::rnext);
    if (step_takes_reserve(g, w)) push(g->reserve_steps, w, &rpc_gate_waiter::rprev, &rpc_gate_waiter::rnext);
    if (w->ends) push(g->ends, w, &rpc_gate_waiter::eprev, &rpc_gate_waiter::enext);
}

void unlink(rpc_gate* g, rpc_gate_waiter* w) {
    pull(*fifo_of(g, w), w, &rpc_gate_waiter::prev, &rpc_gate_waiter::next);
    pull(w->cls == RPC_CLASS_STEP ? g->reserve_steps : g->reserve, w, &rpc_gate_waiter::rprev,
         &rpc_gate_waiter::rnext);
    pull(g->ends, w, &rpc_gate_waiter::eprev, &rpc_gate_waiter::enext);
    g->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (w->counts) {
        g->counted.fetch_sub(1, std::memory_order_relaxed);
        if (w->owner_waits) --*w->owner_waits;
    }
}

// A frame let in out of its FIFO's order, past the limit's size, has no
// turn: it would pass those it passed again.
void grant(rpc_gate* g, rpc_gate_waiter* w, uint8_t pool, bool turn = true) {
    unlink(g, w);
    w->pool = pool;
    charge_ask(g, w, pool, w->cost);
    w->turn_left = 0;
    if (turn && w->cls != RPC_CLASS_STEP) {
        w->turn_left = std::max<int64_t>(0, int64_t(w->quantum) - int64_t(w->cost));
        w->turn_pool = pool;
    }
    w->state = kGranted;
    w->on_grant(w);
}

// Lets waiters in from the heads while their frames fit: the limit's room to
// the steps first, then to the oldest new frame of all, the slack's and the
// reserve's to the oldest of those they serve; past the limit's size, as
// may_pass_size says, a frame whole in hand before a step. Those let in are
// put in `woken`, up to its size; the rest of the room waits for the next
// call.
int admit(rpc_gate* g, rpc_gate_waiter** woken) {
    int n = 0;
    auto let_in = [&](rpc_gate_waiter* w, uint8_t pool, bool turn = true) {
        grant(g, w, pool, turn);
        woken[n++] = w;
        return true;
    };
    for (bool more = true; more && n < kMaxWakes;) {
        more = false;
        // While the limit holds nothing but begun frames, a frame whole in
        // hand goes first, past its size if it must: steps ahead of it may
        // wait on their peers.
        if (rpc_gate_waiter* e = g->ends.head; e && may_pass_size(g, e))
            more = let_in(e, RPC_POOL_LIMIT, false);
        if (rpc_gate_waiter* w = g->steps.head;
            n < kMaxWakes && w && (fits(g, RPC_POOL_LIMIT, w->cost) || may_pass_size(g, w)))
            more = let_in(w, RPC_POOL_LIMIT);
        // One that passes a frame waiting to begin has no turn.
        if (rpc_gate_waiter* o = oldest(g);
            n < kMaxWakes && o && !g->steps.head && fits(g, RPC_POOL_LIMIT, o->cost))
            more = let_in(o, RPC_POOL_LIMIT, !g->begins.head || g->begins.head->ticket >= o->ticket);
        if (rpc_gate_waiter* w = g->fifo[RPC_CLASS_EMPTY].head; n < kMaxWakes && w && fits(g, RPC_POOL_SLACK, w->cost))
            more = let_in(w, RPC_POOL_SLACK);
        if (rpc_gate_waiter* r = g->reserve.head; n < kMaxWakes && r && fits(g, RPC_POOL_RESERVE, r->cost))
            more = let_in(r, RPC_POOL_RESERVE);
        if (rpc_gate_waiter* r = g->reserve_steps.head;
            n < kMaxWakes && r && !g->reserve.head && fits(g, RPC_POOL_RESERVE, r->cost))
            more = let_in(r, RPC_POOL_RESERVE);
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
    std::unique_lock<std::mutex> l(g->mu);
    KIV_BUG_ON(w->state != kIdle);
    cls = class_for(g, w, cls, cost);
    w->cls = cls;
    const bool in_turn = w->turn_left >= int64_t(cost);
    uint8_t p = pick(g, w, cls, cost, in_turn ? w->turn_pool : uint8_t(RPC_POOLS));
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
        // Room taken may leave a pool holding nothing but begun frames'
        // bytes: a waiter may then pass the limit's size, and no release
        // would tell it.
        if (g->waiters.load(std::memory_order_relaxed)) {
            l.unlock();
            release_and_wake(g, RPC_POOL_LIMIT, 0);
        }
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
            if (w->partial && pool == RPC_POOL_LIMIT) {
                g->begun -= back;
                w->begun -= back;
                // Its frame holds nothing more in the limit: nothing would
                // end its steps' right to take it past its size.
                if (!w->begun) {
                    g->committed -= w->committed;
                    w->committed = 0;
                    if (g->over == w) g->over = nullptr;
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
        g->begun -= w->begun;
        w->begun = 0;
        g->committed -= w->committed;
        w->committed = 0;
        if (g->over == w) g->over = nullptr;
    }
    release_and_wake(g, RPC_POOL_LIMIT, 0);
}

uint32_t rpc_gate_waiting_besides(rpc_gate* g, const uint32_t* own) {
    std::lock_guard<std::mutex> l(g->mu);
    return g->counted.load(std::memory_order_relaxed) - (own ? *own : 0);
}
