// The budget gate under random asks, releases and cancels: no pool holds
// more than its size (but for one frame larger than it), every grant goes
// to the oldest waiter that pool serves, no waiter is left waiting when a
// release made room for it, and what is charged is given back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rpc_budget.h"

namespace {

struct Held {
    uint8_t pool;
    uint64_t cost;
};

struct Model {
    rpc_gate g;
    std::vector<rpc_gate_waiter> w = std::vector<rpc_gate_waiter>(12);
    std::vector<rpc_gate_waiter*> woken;
    std::vector<Held> held;
    std::vector<bool> holds = std::vector<bool>(12);  // has its frame in, or asks for it

    // The waiters that pool `pool` serves: every class for the limit, and
    // readers holding nothing for the reserve too.
    bool served_by(const rpc_gate_waiter& x, uint8_t pool) const {
        return pool == RPC_POOL_LIMIT || (pool == RPC_POOL_SLACK && x.cls == RPC_CLASS_EMPTY) ||
               (pool == RPC_POOL_RESERVE && (x.cls == RPC_CLASS_READER || (x.cls == RPC_CLASS_EMPTY && x.reads)));
    }
    bool fits(uint8_t pool, uint64_t cost) const { return !g.held[pool] || g.held[pool] + cost <= g.size[pool]; }

    void take_wakes() {
        for (rpc_gate_waiter* x : std::exchange(woken, {})) {
            uint8_t pool;
            ASSERT_TRUE(rpc_gate_take_grant(&g, x, &pool));
            for (const rpc_gate_waiter& o : w) {
                if (rpc_gate_is_waiting(&o) && served_by(o, pool)) {
                    ASSERT_GT(o.ticket, x->ticket) << "a grant passed an older waiter of pool " << int(pool);
                }
            }
            held.push_back({pool, x->cost});
            holds[size_t(x - w.data())] = false;
        }
    }

    void check() {
        for (uint8_t p : {RPC_POOL_LIMIT, RPC_POOL_SLACK, RPC_POOL_RESERVE}) {
            uint64_t sum = 0, n = 0;
            for (const Held& h : held)
                if (h.pool == p) sum += h.cost, n++;
            ASSERT_EQ(sum, g.held[p]);
            ASSERT_TRUE(sum <= g.size[p] || n == 1) << "pool " << int(p) << " holds " << sum;
        }
        // The head each pool serves does not fit it, or it would be in.
        const rpc_gate_waiter* oldest = nullptr;
        for (const rpc_gate_waiter& o : w)
            if (rpc_gate_is_waiting(&o) && (!oldest || o.ticket < oldest->ticket)) oldest = &o;
        if (oldest) {
            ASSERT_FALSE(fits(RPC_POOL_LIMIT, oldest->cost)) << "the oldest waiter fits the limit";
        }
        for (uint8_t cls : {RPC_CLASS_EMPTY, RPC_CLASS_READER}) {
            if (const rpc_gate_waiter* h = g.fifo[cls].head) {
                ASSERT_FALSE(fits(cls == RPC_CLASS_EMPTY ? RPC_POOL_SLACK : RPC_POOL_RESERVE, h->cost))
                    << "the head of class " << int(cls) << " fits its pool";
            }
        }
        const rpc_gate_waiter* h = g.fifo[RPC_CLASS_EMPTY].head;
        if (h && h->reads && !g.fifo[RPC_CLASS_READER].head) {
            ASSERT_FALSE(fits(RPC_POOL_RESERVE, h->cost)) << "a reader holding nothing fits the idle reserve";
        }
    }
};

Model* g_model;

TEST(BudgetGate, RandomAsksReleasesAndCancelsKeepTheRule) {
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Model m;
        g_model = &m;
        rpc_gate_init(&m.g, 1000);
        for (rpc_gate_waiter& x : m.w) {
            x.on_grant = [](rpc_gate_waiter* x) { g_model->woken.push_back(x); };
            x.wake = [](rpc_gate_waiter*) {};
        }
        std::mt19937 rng(seed);
        for (int step = 0; step < 5000; step++) {
            const size_t i = rng() % m.w.size();
            rpc_gate_waiter& x = m.w[i];
            switch (rng() % 3) {
                case 0:
                    if (!m.holds[i]) {
                        uint8_t pool;
                        uint64_t cost = 1 + rng() % 300;
                        m.holds[i] = true;
                        x.reads = rng() % 2;
                        if (rpc_gate_ask(&m.g, &x, cost, uint8_t(rng() % 3), 300, &pool)) {
                            m.held.push_back({pool, cost});
                            m.holds[i] = false;
                        }
                    }
                    break;
                case 1:
                    if (!m.held.empty()) {
                        const size_t k = rng() % m.held.size();
                        const Held h = m.held[k];
                        m.held.erase(m.held.begin() + long(k));
                        rpc_gate_release(&m.g, h.pool, h.cost);
                    }
                    break;
                default:
                    if (rpc_gate_is_waiting(&x)) {
                        rpc_gate_cancel(&m.g, &x);
                        m.holds[i] = false;
                    }
            }
            ASSERT_NO_FATAL_FAILURE(m.take_wakes());
            ASSERT_NO_FATAL_FAILURE(m.check());
        }
        for (rpc_gate_waiter& x : m.w) rpc_gate_cancel(&m.g, &x);
        m.woken.clear();
        for (const Held& h : m.held) rpc_gate_release(&m.g, h.pool, h.cost);
        for (rpc_gate_waiter& x : m.w) rpc_gate_cancel(&m.g, &x);  // those let in at the end give it back
        EXPECT_EQ(0u, m.g.total.load());
        EXPECT_FALSE(rpc_gate_has_waiters(&m.g));
    }
}

}  // namespace
