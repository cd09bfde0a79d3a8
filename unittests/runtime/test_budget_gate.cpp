// The budget gate under random asks, steps of begun frames, ends of frames,
// releases, cancels (some of grants not taken) and ends of turns, checked
// against a model of its rule kept apart from its code: no pool goes past its
// size but by one frame larger than an empty limit, or by the steps of the
// one begun frame that did when a pool its step may take held only begun
// frames' bytes; each grant goes to the first waiter its pool serves (steps
// first in the limit, readers' steps first in the reserve, the reserve's
// oldest wherever it stands in its FIFO); an admission at once passes steps
// only with a step past the limit's size, others only in a turn in their
// pool begun before they waited, and never a step in the limit; no waiter is
// left waiting with room, so begun frames never wait for each other; owners
// learn how many others' counted waiters wait; what is charged is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "rpc_budget.h"

namespace {

constexpr uint64_t kLimit = 1000, kQuantum = 400;
// Owners below kConns - kOwners have two waiters: a connection and its late answers.
constexpr size_t kConns = 96, kOwners = 64, kNobody = kConns;
constexpr uint8_t kNoTurn = RPC_POOLS;

struct Held {
    uint8_t pool;
    uint64_t cost, conn, frame;
};

// What the model knows of a connection: its frame waiting, its begun frame, its turn.
struct Conn {
    bool waiting = false, reads = false, counts = false, ends = false;
    uint8_t cls = RPC_CLASS_HOLDS;  // the class it asked in
    uint64_t cost = 0, since = 0;   // when it began to wait
    uint64_t frame = 0, left = 0, whole = 0;  // its begun frame, the bytes of it not let in yet, all of them
    uint8_t turn = kNoTurn;
    int64_t turn_left = 0;
    uint64_t turn_since = 0;
};

// How much of the rule was exercised, over every seed.
size_t big_releases, passes, oversized, overs, ends_overs, reserve_steps;

struct Model {
    rpc_gate g;
    std::vector<rpc_gate_waiter> w = std::vector<rpc_gate_waiter>(kConns);
    std::vector<Conn> m = std::vector<Conn>(kConns);
    std::vector<uint32_t> owner_waits = std::vector<uint32_t>(kOwners);
    std::vector<rpc_gate_waiter*> woken;
    std::vector<Held> held;
    uint64_t now = 1, frames = 0;
    size_t over = kNobody;  // whose steps take the limit past its size
    bool closing = false;  // all leave: the rule is not looked at

    size_t at(const Conn* c) const { return size_t(c - m.data()); }

    // The pools a connection may take room from: the limit; the slack if it
    // holds nothing, the reserve if its replies move or it holds nothing and
    // reads; a step, the reserve if its replies move; none but the limit for
    // a frame larger than them.
    bool may_use(const Conn& c, uint8_t pool) const {
        if (pool == RPC_POOL_LIMIT) return true;
        if (std::max(c.cost, c.whole) > g.size[pool]) return false;
        if (c.cls == RPC_CLASS_STEP) return pool == RPC_POOL_RESERVE && c.reads;
        return pool == RPC_POOL_SLACK ? c.cls == RPC_CLASS_EMPTY
                                      : c.cls == RPC_CLASS_READER || (c.reads && c.cls != RPC_CLASS_HOLDS);
    }
    // A step waits, since before `since`.
    bool step_waits(uint64_t since = UINT64_MAX) const {
        return std::any_of(m.begin(), m.end(),
                           [&](const Conn& c) { return c.waiting && c.cls == RPC_CLASS_STEP && c.since < since; });
    }
    // While a step waits, the limit serves steps alone; the reserve serves
    // readers' steps only while no new frame waits for it.
    const Conn* first_for(uint8_t pool) const {
        auto oldest = [&](bool steps) {
            const Conn* o = nullptr;
            for (const Conn& c : m)
                if (c.waiting && may_use(c, pool) && (c.cls == RPC_CLASS_STEP) == steps && (!o || c.since < o->since))
                    o = &c;
            return o;
        };
        if (pool == RPC_POOL_LIMIT && step_waits()) return oldest(true);
        const Conn* o = oldest(false);
        if (pool == RPC_POOL_LIMIT) {
            // Frames not all come wait in their own FIFO, its head only while
            // what begun frames come to whole leaves room for its frame.
            const Conn* f = nullptr;
            for (const Conn& c : m)
                if (c.waiting && first_part(c) && (!f || c.since < f->since)) f = &c;
            o = nullptr;
            for (const Conn& c : m)
                if (c.waiting && c.cls != RPC_CLASS_STEP && !first_part(c) && (!o || c.since < o->since)) o = &c;
            if (f && commit_fits(*f) && (!o || f->since < o->since)) o = f;
        }
        return o || pool != RPC_POOL_RESERVE ? o : oldest(true);
    }
    bool first_part(const Conn& c) const { return c.frame && c.cls != RPC_CLASS_STEP; }
    // What the frames begun come to whole, and whether c's frame fits beside them.
    uint64_t committed() const {
        uint64_t sum = 0;
        for (const Conn& c : m) sum += c.frame && c.left < c.whole ? c.whole : 0;
        return sum;
    }
    bool commit_fits(const Conn& c) const {
        const uint64_t sum = committed();
        return !sum || sum + c.whole <= g.size[RPC_POOL_LIMIT];
    }
    // What `pool` holds; `*begun`: of begun frames, `*largest`: of one frame.
    uint64_t held_in(uint8_t pool, uint64_t* begun, uint64_t* largest = nullptr) const {
        uint64_t sum = *begun = 0, top = 0;
        std::map<uint64_t, uint64_t> by_frame;
        for (const Held& h : held) {
            if (h.pool != pool) continue;
            sum += h.cost;
            *begun += m[h.conn].frame == h.frame ? h.cost : 0;
            if (largest) *largest = top = std::max(top, by_frame[h.frame] += h.cost);
        }
        return sum;
    }
    // i may take the limit past its size: its frame's steps did; or nobody's
    // do, and the limit, within its size, has no room for it and holds nothing
    // but begun frames' bytes, and i is the oldest waiter whose frame is whole
    // in hand or, while none waits, the oldest step.
    bool passes_size(size_t i, uint64_t cost) const {
        const Conn& c = m[i];
        if (over != kNobody) return c.cls == RPC_CLASS_STEP && over == i;
        uint64_t begun;
        const uint64_t h = held_in(RPC_POOL_LIMIT, &begun);
        if (!h || h != begun || h > g.size[RPC_POOL_LIMIT]) return false;
        auto ends_wait = [&](uint64_t since) {
            return std::any_of(m.begin(), m.end(), [&](const Conn& o) { return o.waiting && o.ends && o.since < since; });
        };
        if (c.ends) return !ends_wait(c.since);  // whether it fits or not
        return c.cls == RPC_CLASS_STEP && h + cost > g.size[RPC_POOL_LIMIT] && !ends_wait(UINT64_MAX) &&
               !step_waits(c.since);
    }
    bool fits(size_t i, uint8_t pool, uint64_t cost) const {
        uint64_t begun;
        const uint64_t h = held_in(pool, &begun);
        return h + cost <= g.size[pool] || (pool == RPC_POOL_LIMIT && (!h || passes_size(i, cost)));
    }
    void took(size_t i, uint8_t pool) {
        Conn& c = m[i];
        uint64_t begun;
        const uint64_t h = held_in(pool, &begun);
        ASSERT_TRUE(fits(i, pool, c.cost) || (pool == RPC_POOL_LIMIT && passes_size(i, c.cost))) << "pool " << int(pool) << " holding " << h << ", " << begun
                                           << " begun, took " << c.cost << " of class " << int(c.cls)
                                           << " past its size; over: " << over;
        oversized += h + c.cost > g.size[pool];
        reserve_steps += c.cls == RPC_CLASS_STEP && pool == RPC_POOL_RESERVE;
        ends_overs += c.ends && c.cls != RPC_CLASS_STEP && h && h == begun && h + c.cost > g.size[pool];
        if (c.frame && h + c.cost > g.size[pool]) overs += std::exchange(over, i) != i;
        if (c.cls == RPC_CLASS_STEP) c.turn_left = std::max<int64_t>(0, c.turn_left - int64_t(c.cost));
        held.push_back({pool, c.cost, i, c.frame ? c.frame : ++frames});
        c.left -= c.frame ? c.cost : 0;
    }

    // Room was set aside for x under the gate's lock: the model follows the
    // grants in their order once the lock is dropped.
    void granted(rpc_gate_waiter* x) {
        if (!closing) woken.push_back(x);
    }

    // rpc_gate_ask, and the model's verdict on an admission made at once.
    void ask(size_t i, uint64_t cost, uint8_t cls, bool partial, bool ends) {
        Conn& c = m[i];
        w[i].ends = c.ends = ends;
        w[i].commit = partial && cls != RPC_CLASS_STEP ? c.whole : 0;
        const uint8_t asked = cls;
        if (partial && cls != RPC_CLASS_STEP) cls = RPC_CLASS_HOLDS;  // the first part of a frame not all come
        const bool waited = std::any_of(m.begin(), m.end(), [](const Conn& o) { return o.waiting; });
        c.cls = cls;
        c.cost = cost;
        const bool step = cls == RPC_CLASS_STEP, in_turn = !step && c.turn_left >= int64_t(cost);
        c.since = ++now;
        w[i].partial = partial;
        uint8_t pool;
        if (!rpc_gate_ask(&g, &w[i], cost, asked, kQuantum, &pool)) {
            c.waiting = true;
            c.turn = kNoTurn;
            c.turn_left = 0;
            return;
        }
        ASSERT_TRUE(may_use(c, pool) || (pool == RPC_POOL_LIMIT && passes_size(i, cost))) << "class " << int(cls) << " let into pool " << int(pool);
        if (step) {  // no new frame: no turn
            const Conn* o = first_for(pool);
            ASSERT_TRUE(pool == RPC_POOL_LIMIT ? !step_waits(c.since) || passes_size(i, cost)
                                               : !o || (o->cls == RPC_CLASS_STEP && o->since > c.since))
                << "a step of conn " << i << " let into pool " << int(pool) << " passed waiting steps or frames";
            took(i, pool);
            return take_wakes();
        }
        if (partial) {
            ASSERT_TRUE(commit_fits(c)) << "conn " << i << " began a frame past what the limit takes whole";
            for (const Conn& o : m)
                ASSERT_FALSE(o.waiting && first_part(o) && !c.turn_left) << "conn " << i << " began a frame before conn " << at(&o);
        }
        // Readers' steps wait for the reserve's room behind new frames.
        if (const Conn* o = first_for(pool); o && !(pool == RPC_POOL_RESERVE && o->cls == RPC_CLASS_STEP) &&
                                             !(pool == RPC_POOL_LIMIT && passes_size(i, cost))) {
            ASSERT_TRUE(pool != RPC_POOL_LIMIT || o->cls != RPC_CLASS_STEP)
                << "conn " << i << " let into the limit passed a step of conn " << at(o);
            ASSERT_TRUE(in_turn && c.turn == pool) << "conn " << i << " let into pool " << int(pool)
                                                   << " at once outside a turn in it passed conn " << at(o);
            ASSERT_LT(c.turn_since, o->since) << "a turn of conn " << i << " in pool " << int(pool)
                                              << " passed conn " << at(o) << ", waiting since before it";
            passes++;
        }
        if (in_turn) {
            c.turn_left -= int64_t(cost);
        } else if (!waited) {
            c.turn = pool;
            c.turn_left = std::max<int64_t>(0, int64_t(kQuantum) - int64_t(cost));
            c.turn_since = now;
        } else {
            c.turn = kNoTurn;
            c.turn_left = 0;
        }
        took(i, pool);
        take_wakes();  // those its room left free to pass the limit's size
    }

    // Each let in was the first waiter its pool serves, or a step that may
    // take the limit past its size, and takes its room; with `drop`, a step
    // let in last does not: its connection goes first.
    void take_wakes(bool drop = false) {
        big_releases += woken.size() > 16;
        const std::vector<rpc_gate_waiter*> now = std::exchange(woken, {});
        for (size_t k = 0; k < now.size(); k++) {
            const size_t i = size_t(now[k] - w.data());
            Conn& c = m[i];
            const uint8_t pool = now[k]->pool;
            ASSERT_TRUE(c.waiting && (may_use(c, pool) || (pool == RPC_POOL_LIMIT && passes_size(i, c.cost))))
                << "conn " << i << " of class " << int(c.cls) << " let into pool " << int(pool)
                << (c.waiting ? "" : ", not waiting");
            const Conn* o = first_for(pool);
            ASSERT_TRUE(o == &c || (pool == RPC_POOL_LIMIT && passes_size(i, c.cost)))
                << "conn " << i << " of class " << int(c.cls) << " granted pool " << int(pool) << " passed conn "
                << (o ? at(o) : kConns) << " of class " << int(o ? o->cls : 0);
            c.waiting = false;
            c.turn = kNoTurn;
            c.turn_left = 0;
            // A frame let into the limit past one waiting to begin has no turn.
            const bool passed_begin = pool == RPC_POOL_LIMIT && std::any_of(m.begin(), m.end(), [&](const Conn& f) {
                return f.waiting && first_part(f) && f.since < c.since;
            });
            if (c.cls != RPC_CLASS_STEP && o == &c && !passed_begin) {
                c.turn = pool;
                c.turn_left = std::max<int64_t>(0, int64_t(kQuantum) - int64_t(c.cost));
                c.turn_since = c.since;
            }
            if (drop && k + 1 == now.size() && c.cls == RPC_CLASS_STEP) return leave(i);
            uint8_t p;
            ASSERT_TRUE(rpc_gate_take_grant(&g, now[k], &p));
            ASSERT_NO_FATAL_FAILURE(took(i, p));
        }
    }

    // i's begun frame is taken whole or dropped.
    void end(size_t i) {
        uint64_t begun = 0;
        for (const Held& h : held) begun += h.frame == m[i].frame && h.pool == RPC_POOL_LIMIT ? h.cost : 0;
        ASSERT_EQ(begun, w[i].begun) << "conn " << i;
        m[i].frame = m[i].left = 0;
        over = over == i ? kNobody : over;
        if (begun) rpc_gate_end_frame(&g, &w[i]);
        take_wakes();
    }

    // i leaves before the gate lets in those behind it, or before it takes
    // its grant; a begun frame closes, giving back all it holds.
    void leave(size_t i) {
        const uint64_t frame = m[i].frame;
        m[i].waiting = false;
        rpc_gate_cancel(&g, &w[i]);
        ASSERT_NO_FATAL_FAILURE(take_wakes());
        if (!frame) return;
        ASSERT_NO_FATAL_FAILURE(end(i));
        for (size_t k = held.size(); k--;) {
            if (const Held h = held[k]; h.frame == frame) {
                held.erase(held.begin() + long(k));
                rpc_gate_release(&g, h.pool, h.cost);
                ASSERT_NO_FATAL_FAILURE(take_wakes());
            }
        }
    }

    void check() {
        for (uint8_t p : {RPC_POOL_LIMIT, RPC_POOL_SLACK, RPC_POOL_RESERVE}) {
            uint64_t begun, largest = 0;
            const uint64_t sum = held_in(p, &begun, &largest);
            ASSERT_EQ(sum, g.held[p]);
            ASSERT_LE(sum, g.size[p] + (p == RPC_POOL_LIMIT ? largest : 0))
                << "pool " << int(p) << " past its size by more than one frame";
            for (const Conn& o : m)
                ASSERT_FALSE(o.waiting && o.ends && p == RPC_POOL_LIMIT && passes_size(at(&o), o.cost))
                    << "conn " << at(&o) << ", whole in hand, left waiting while it may pass the limit's size";
            if (const Conn* o = first_for(p)) {
                ASSERT_FALSE(fits(at(o), p, o->cost) || passes_size(at(o), o->cost))
                    << "conn " << at(o) << " of class " << int(o->cls) << " left waiting with room in pool " << int(p)
                    << " or past the limit's size, the pool holding " << sum << ", " << begun << " begun";
            }
        }
        std::vector<uint32_t> waits(kOwners);
        for (size_t i = 0; i < kConns; i++) waits[i % kOwners] += m[i].waiting && m[i].counts;
        const uint32_t all = std::accumulate(waits.begin(), waits.end(), 0u);
        ASSERT_EQ(all, rpc_gate_waiting(&g));
        for (size_t o = 0; o < kOwners; o++)
            ASSERT_EQ(all - waits[o], rpc_gate_waiting_besides(&g, &owner_waits[o])) << "owner " << o;
    }
};

Model* g_model;

TEST(BudgetGate, RandomAsksReleasesCancelsAndIdlesKeepTheRule) {
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Model m;
        g_model = &m;
        rpc_gate_init(&m.g, kLimit);
        for (size_t i = 0; i < kConns; i++) {
            m.w[i].on_grant = [](rpc_gate_waiter* x) { g_model->granted(x); };
            m.w[i].wake = [](rpc_gate_waiter*) {};
            m.w[i].owner_waits = &m.owner_waits[i % kOwners];
        }
        std::mt19937 rng(seed);
        // Mostly small frames (every fourth seed, all but begun ones), some
        // bulk, a few larger than the slack and the reserve or the limit.
        auto cost = [&] {
            const uint32_t r = rng() % 100;
            if (r < 75 || seed % 4 == 2) return 1 + rng() % 10;
            return r < 93 ? 11 + rng() % 290 : r < 98 ? 301 + rng() % 700 : 1001 + rng() % 500;
        };
        // Every fourth seed, two connections alone: begun frames then often
        // hold all of the limit, and their steps must go on.
        const size_t conns = seed % 4 ? kConns : 2;
        for (int step = 0; step < 6000; step++) {
            // For 400 ops in every thousand the limit's bytes stay and the
            // bulkiest others go; for the next 300 the limit's whole frames
            // go first, so that begun frames fill it; the frame past the
            // limit has a quarter of the ops, as no other frame's steps pass
            // the limit's size until it ends.
            const bool stuck = step % 1000 < 400, drains = !stuck && step % 1000 < 700;
            const size_t i = m.over != kNobody && rng() % 4 == 0 ? m.over : rng() % conns;
            Conn& c = m.m[i];
            const uint32_t op = rng() % 20;
            if (op < 10) {
                if (c.waiting) {
                } else if (c.frame && !c.left) {  // it is whole and taken
                    ASSERT_NO_FATAL_FAILURE(m.end(i));
                } else {
                    m.w[i].counts = c.counts = rng() % 2;
                    // Now and then a part larger than the limit, which only an empty one takes.
                    const uint64_t chunk = 1 + (rng() % 64 == 0 ? rng() % (2 * kLimit) : rng() % 2 ? rng() % 400 : rng() % 40);
                    if (c.frame) {
                        const uint64_t n = std::min(c.left, chunk);
                        ASSERT_NO_FATAL_FAILURE(m.ask(i, n, RPC_CLASS_STEP, true, n == c.left));
                    } else {  // a frame at once, or in steps up to the reserve or twice the limit
                        m.w[i].reads = c.reads = rng() % 2;
                        const uint64_t whole =
                            rng() % 6 ? 0 : 1 + (rng() % 2 ? rng() % (2 * kLimit) : rng() % (kLimit / 8));
                        m.w[i].frame = c.whole = whole > chunk ? whole : 0;
                        if (whole > chunk) {
                            c.frame = ++m.frames;
                            c.left = whole;
                        }
                        const uint64_t n = whole ? std::min(whole, chunk) : cost();
                        ASSERT_NO_FATAL_FAILURE(m.ask(i, n, uint8_t(rng() % 3), whole > chunk, whole <= chunk && rng() % 8 == 0));
                    }
                }
            } else if (op < 16 && !m.held.empty()) {
                // Now and then the bulkiest goes, making room for many; a
                // begun frame keeps what it holds.
                auto bulk = [&](const Held& h) {
                    if (m.m[h.conn].frame == h.frame || (stuck && h.pool == RPC_POOL_LIMIT)) return uint64_t(0);
                    return drains && h.pool == RPC_POOL_LIMIT ? h.cost + kLimit : h.cost;
                };
                const auto bulkiest = std::max_element(m.held.begin(), m.held.end(),
                                                       [&](const Held& a, const Held& b) { return bulk(a) < bulk(b); });
                const size_t k = op == 15 || stuck || drains ? size_t(bulkiest - m.held.begin()) : rng() % m.held.size();
                if (const Held h = m.held[k]; bulk(h)) {
                    m.held.erase(m.held.begin() + long(k));
                    rpc_gate_release(&m.g, h.pool, h.cost);
                    ASSERT_NO_FATAL_FAILURE(m.take_wakes(op >= 13));
                }
            } else if (c.waiting && (op < 17 || c.frame)) {  // a begun frame stalled at the gate closes
                ASSERT_NO_FATAL_FAILURE(m.leave(i));
            } else if (!c.waiting && !c.frame) {  // it goes idle
                rpc_gate_end_turn(&m.w[i]);
                c.turn = kNoTurn;
                c.turn_left = 0;
            }
            ASSERT_NO_FATAL_FAILURE(m.check());
            ASSERT_FALSE(HasFailure());
        }
        m.closing = true;
        for (rpc_gate_waiter& x : m.w) rpc_gate_cancel(&m.g, &x);
        for (const Held& h : m.held) rpc_gate_release(&m.g, h.pool, h.cost);
        for (rpc_gate_waiter& x : m.w) {
            rpc_gate_cancel(&m.g, &x);  // those let in at the end give it back
            rpc_gate_end_frame(&m.g, &x);
        }
        EXPECT_EQ(0u, m.g.total.load());
        EXPECT_EQ(0u, m.g.begun);
        EXPECT_FALSE(rpc_gate_has_waiters(&m.g));
    }
    // The runs reached what the rule is about: releases letting in more than a
    // round of wakes, turns passing waiters, pools and the limit past their
    // size, for begun frames in the limit or in the reserve, readers' steps
    // in the reserve.
    EXPECT_GT(big_releases, 0u);
    EXPECT_GT(passes, 0u);
    EXPECT_GT(oversized, 0u);
    EXPECT_GT(overs, 0u);
    EXPECT_GT(ends_overs, 0u);
    EXPECT_GT(reserve_steps, 0u);
    printf("[ covered  ] releases letting in over 16: %zu, passes in turns %zu, pools past their size %zu, steps "
           "past the limit's size %zu, whole frames past it %zu, readers' steps in the reserve %zu\n",
           big_releases, passes, oversized, overs, ends_overs, reserve_steps);
}

}  // namespace
