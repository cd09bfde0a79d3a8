// The budget gate under random asks, releases, cancels and ends of turns, by
// connections whose frames differ in cost (some larger than their pool),
// checked against a model of its rule kept apart from its code: no pool
// holds more than its size (but for one frame larger than it); every grant
// goes to the oldest waiter its pool serves; an admission made at once takes
// room some waiter waits for only within a turn that began before that
// waiter waited, and a turn passes by less than its quantum; no waiter is
// left waiting when a release made room for it, however many it lets in;
// and what is charged is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rpc_budget.h"

namespace {

constexpr uint64_t kLimit = 1000, kQuantum = 400;
constexpr size_t kConns = 96;
constexpr uint8_t kNoTurn = RPC_POOLS;

struct Held {
    uint8_t pool;
    uint64_t cost;
};

// What the model knows of a connection: its frame waiting, and its turn.
struct Conn {
    bool waiting = false, granted = false, reads = false;
    uint8_t cls = RPC_CLASS_HOLDS;  // the class it waits in
    uint64_t cost = 0, since = 0;   // when it began to wait
    uint64_t reserve_since = 0;     // an empty one that reads: when the reserve's room became its own
    uint8_t turn = kNoTurn;
    int64_t turn_left = 0;
    uint64_t turn_since = 0;
};

struct Model {
    rpc_gate g;
    std::vector<rpc_gate_waiter> w = std::vector<rpc_gate_waiter>(kConns);
    std::vector<Conn> m = std::vector<Conn>(kConns);
    std::vector<rpc_gate_waiter*> woken;
    std::vector<Held> held;
    uint64_t now = 1;
    size_t grants_now = 0;
    bool closing = false;  // all leave: the rule is not looked at
    // How much of the rule was exercised, over every seed.
    size_t big_releases = 0, passes = 0, oversized = 0;

    size_t at(const rpc_gate_waiter* x) const { return size_t(x - w.data()); }

    // A frame larger than its class's pool waits for the limit alone.
    uint8_t class_for(uint8_t cls, uint64_t cost, bool reads) const {
        if (cls == RPC_CLASS_EMPTY && cost > g.size[RPC_POOL_SLACK]) cls = reads ? RPC_CLASS_READER : RPC_CLASS_HOLDS;
        if (cls == RPC_CLASS_READER && cost > g.size[RPC_POOL_RESERVE]) cls = RPC_CLASS_HOLDS;
        return cls;
    }
    const Conn* oldest_of(uint8_t cls) const {
        const Conn* o = nullptr;
        for (const Conn& c : m)
            if (c.waiting && c.cls == cls && (!o || c.since < o->since)) o = &c;
        return o;
    }
    // Whether `pool`'s room is for `c`: the reserve serves the readers, and
    // the oldest of those holding nothing if it reads.
    bool served(const Conn& c, uint8_t pool) const {
        if (!c.waiting) return false;
        if (pool == RPC_POOL_LIMIT) return true;
        if (pool == RPC_POOL_SLACK) return c.cls == RPC_CLASS_EMPTY;
        return c.cls == RPC_CLASS_READER || (c.cls == RPC_CLASS_EMPTY && c.reads && &c == oldest_of(RPC_CLASS_EMPTY));
    }
    // The oldest waiter `pool` serves, or null; `*since`: the earliest time
    // since which one of them has waited for its room.
    const Conn* oldest_for(uint8_t pool, uint64_t* since = nullptr) const {
        const Conn* o = nullptr;
        uint64_t first = UINT64_MAX;
        for (const Conn& c : m) {
            if (!served(c, pool)) continue;
            if (!o || c.since < o->since) o = &c;
            first = std::min(first, pool == RPC_POOL_RESERVE && c.cls == RPC_CLASS_EMPTY ? c.reserve_since : c.since);
        }
        if (since) *since = first;
        return o;
    }
    bool anyone_waits() const {
        return std::any_of(m.begin(), m.end(), [](const Conn& c) { return c.waiting; });
    }
    uint64_t held_in(uint8_t pool) const {
        uint64_t sum = 0;
        for (const Held& h : held) sum += h.pool == pool ? h.cost : 0;
        return sum;
    }
    bool fits(uint8_t pool, uint64_t cost) const {
        const uint64_t h = held_in(pool);
        return (pool == RPC_POOL_LIMIT && !h) || h + cost <= g.size[pool];
    }
    bool may_use(const Conn& c, uint8_t cls, uint8_t pool) const {
        return pool == RPC_POOL_LIMIT || (pool == RPC_POOL_SLACK && cls == RPC_CLASS_EMPTY) ||
               (pool == RPC_POOL_RESERVE && (cls == RPC_CLASS_READER || (cls == RPC_CLASS_EMPTY && c.reads)));
    }
    void note_reserve() {
        const Conn* e = oldest_of(RPC_CLASS_EMPTY);
        if (e && e->reads && !e->reserve_since) const_cast<Conn*>(e)->reserve_since = now;
    }

    // Room was set aside for x under the gate's lock: none that its pool
    // serves waits since before it.
    void granted(rpc_gate_waiter* x) {
        if (closing) return;
        Conn& c = m[at(x)];
        EXPECT_TRUE(c.waiting) << "a grant for a connection that does not wait";
        const uint8_t pool = x->pool;
        EXPECT_TRUE(may_use(c, c.cls, pool)) << "class " << int(c.cls) << " let into pool " << int(pool);
        EXPECT_EQ(&c, oldest_for(pool)) << "a grant of pool " << int(pool) << " passed an older waiter";
        c.waiting = false;
        c.granted = true;
        c.turn = pool;
        c.turn_left = std::max<int64_t>(0, int64_t(kQuantum) - int64_t(c.cost));
        c.turn_since = c.since;
        grants_now++;
        woken.push_back(x);
        note_reserve();
    }

    // rpc_gate_ask, and the model's verdict on an admission made at once.
    void ask(size_t i, uint64_t cost, uint8_t cls) {
        Conn& c = m[i];
        const uint8_t eff = class_for(cls, cost, c.reads);
        const bool in_turn = c.turn_left >= int64_t(cost);
        const bool waited = anyone_waits();
        uint8_t pool;
        now++;
        if (!rpc_gate_ask(&g, &w[i], cost, cls, kQuantum, &pool)) {
            c.waiting = true;
            c.cls = eff;
            c.cost = cost;
            c.since = now;
            c.reserve_since = 0;
            c.turn = kNoTurn;
            c.turn_left = 0;
            note_reserve();
            return;
        }
        ASSERT_TRUE(may_use(c, eff, pool)) << "class " << int(eff) << " let into pool " << int(pool);
        ASSERT_TRUE(fits(pool, cost)) << "pool " << int(pool) << " took a frame past its size";
        uint64_t first;
        if (oldest_for(pool, &first)) {
            ASSERT_TRUE(in_turn && c.turn == pool) << "an admission at once passed a waiter of pool " << int(pool)
                                                   << " outside a turn in it";
            ASSERT_LT(c.turn_since, first) << "a turn that began after a waiter of pool " << int(pool) << " passed it";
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
        oversized += cost > g.size[pool];
        held.push_back({pool, cost});
    }

    void take_wakes() {
        for (rpc_gate_waiter* x : std::exchange(woken, {})) {
            uint8_t pool;
            ASSERT_TRUE(rpc_gate_take_grant(&g, x, &pool));
            Conn& c = m[at(x)];
            c.granted = false;
            oversized += c.cost > g.size[pool];
            held.push_back({pool, c.cost});
        }
    }

    void check() {
        for (uint8_t p : {RPC_POOL_LIMIT, RPC_POOL_SLACK, RPC_POOL_RESERVE}) {
            const uint64_t sum = held_in(p);
            const auto n = std::count_if(held.begin(), held.end(), [&](const Held& h) { return h.pool == p; });
            ASSERT_EQ(sum, g.held[p]);
            ASSERT_TRUE(sum <= g.size[p] || n == 1) << "pool " << int(p) << " holds " << sum;
            // The oldest waiter of each pool does not fit it, or it would be in.
            if (const Conn* o = oldest_for(p)) {
                ASSERT_FALSE(fits(p, o->cost)) << "a waiter of pool " << int(p) << " left waiting with room for it";
            }
        }
    }
};

Model* g_model;

TEST(BudgetGate, RandomAsksReleasesCancelsAndIdlesKeepTheRule) {
    size_t big_releases = 0, passes = 0, oversized = 0;
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Model m;
        g_model = &m;
        rpc_gate_init(&m.g, kLimit);
        for (rpc_gate_waiter& x : m.w) {
            x.on_grant = [](rpc_gate_waiter* x) { g_model->granted(x); };
            x.wake = [](rpc_gate_waiter*) {};
        }
        std::mt19937 rng(seed);
        // Mostly small frames, some bulk, a few larger than the slack and
        // the reserve or than the limit itself.
        auto cost = [&] {
            const uint32_t r = rng() % 100;
            return r < 75 ? 1 + rng() % 10 : r < 93 ? 11 + rng() % 290 : r < 98 ? 301 + rng() % 700 : 1001 + rng() % 500;
        };
        for (int step = 0; step < 6000; step++) {
            const size_t i = rng() % kConns;
            Conn& c = m.m[i];
            const uint32_t op = rng() % 20;
            m.grants_now = 0;
            if (op < 10) {
                if (!c.waiting && !c.granted) {
                    m.w[i].reads = c.reads = rng() % 2;
                    ASSERT_NO_FATAL_FAILURE(m.ask(i, cost(), uint8_t(rng() % 3)));
                }
            } else if (op < 16) {
                if (!m.held.empty()) {
                    // Now and then the bulkiest goes, making room for many.
                    const auto bulkiest = std::max_element(m.held.begin(), m.held.end(), [](const Held& a, const Held& b) {
                        return a.cost < b.cost;
                    });
                    const size_t k = op == 15 ? size_t(bulkiest - m.held.begin()) : rng() % m.held.size();
                    const Held h = m.held[k];
                    m.held.erase(m.held.begin() + long(k));
                    rpc_gate_release(&m.g, h.pool, h.cost);
                }
            } else if (op < 17) {
                if (c.waiting) {
                    // It leaves before the gate lets in those behind it.
                    c.waiting = false;
                    m.note_reserve();
                    rpc_gate_cancel(&m.g, &m.w[i]);
                }
            } else if (!c.waiting && !c.granted) {
                rpc_gate_end_turn(&m.w[i]);
                c.turn = kNoTurn;
                c.turn_left = 0;
            }
            m.big_releases += m.grants_now > 16;
            ASSERT_NO_FATAL_FAILURE(m.take_wakes());
            ASSERT_NO_FATAL_FAILURE(m.check());
            ASSERT_FALSE(HasFailure());
        }
        m.closing = true;
        for (rpc_gate_waiter& x : m.w) rpc_gate_cancel(&m.g, &x);
        for (const Held& h : m.held) rpc_gate_release(&m.g, h.pool, h.cost);
        for (rpc_gate_waiter& x : m.w) rpc_gate_cancel(&m.g, &x);  // those let in at the end give it back
        EXPECT_EQ(0u, m.g.total.load());
        EXPECT_FALSE(rpc_gate_has_waiters(&m.g));
        big_releases += m.big_releases;
        passes += m.passes;
        oversized += m.oversized;
    }
    // The runs reached what the rule is about: releases that let more in
    // than one round of wakes takes, turns passing waiters, frames larger
    // than the pool that took them.
    EXPECT_GT(big_releases, 0u);
    EXPECT_GT(passes, 0u);
    EXPECT_GT(oversized, 0u);
    printf("[ covered  ] releases letting in over 16: %zu, passes in turns %zu, oversized frames %zu\n", big_releases,
           passes, oversized);
}

}  // namespace
