// A whole server's admission to a shared budget, in virtual time: the real
// gate and the real server half, fed by a model of rpc_server.cpp's connection
// code in numbers and by simulated peers of every kind a data server meets.
// Whatever the peers, the pools stay within their sizes (the limit within its
// size and one frame); a request sent whole by a client that reads is answered
// within about one stall time-out, and twice as many peers that stall or do
// not read do not make it wait longer; honest slow writers are served and never
// closed; a connection is closed only for what its peer failed to send, or for
// replies that did not move, while others wait, and one whose peer stopped
// meeting the floor is closed once others wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "rpc_admit.h"
#include "rpc_budget.h"

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kMs = 1000, kSec = 1000 * kMs;
constexpr uint64_t kOverhead = 256, kLimit = 64 * kMiB;
constexpr uint32_t kLargest = 4 * kMiB + 512;
constexpr uint64_t kQuantum = kOverhead + kLargest;  // a turn, and the largest frame's cost
constexpr uint64_t kTick = 10 * kMs, kStall = 10 * kSec, kFrameLimit = 120 * kSec, kService = 1 * kMs;
constexpr uint64_t kBound = kStall * 5 / 4 + 1 * kSec;
constexpr uint64_t kCheckTicks = kStall / 4 / kTick;  // each connection's stall check, at a phase of its own
constexpr uint64_t kStop = 64 * kSec, kEnd = 100 * kSec;  // no frame begins past kStop
constexpr uint64_t kSocket = kLargest + 64 * kKiB;  // what conn_size_socket asks for
// Where the system allows less (208 KiB doubled), a peer whose frame waits at
// the gate fills its socket before its frame is all come.
constexpr uint64_t kSmallSocket = 416 * kKiB;

// A data server's requests: a read is small and charged its 4-MiB reply, a
// write a 1-MiB frame with a tiny reply, a no-op tiny both ways.
struct Req {
    uint32_t len;
    uint64_t whole, reply;  // what it holds once whole (its reply's room if more), its reply's cost
};
constexpr Req kNoop{32, kOverhead + 64, kOverhead + 32};
constexpr Req kRead{100, kOverhead + kLargest, kOverhead + 4 * kMiB + 24};
constexpr Req kWrite{uint32_t(kMiB + 64), kOverhead + kMiB + 64, kOverhead + 64};

struct Kind {
    const char* name;
    Req pattern[3];
    size_t npat = 1, frames = 1;      // frames 0: it goes on until kStop
    uint64_t rate = 0;                // bytes/s, 0: all at once
    uint32_t upto = 0, short_by = 0;  // of each frame it sends `upto` bytes (0: all but `short_by`)
    bool drip = false, reads = true, sync = false, attacks = true;  // drip: then a byte every 5 s
    uint64_t period = 0;              // with sync it waits for each reply, and this long
};
// A probe's first request is a no-op: only a connection that has had a reply
// written counts as one that reads, whose bulk requests the reserve is kept
// for; a fresh connection's first bulk request waits in the limit as any
// other, and beside non-readers' first requests, in their order.
const Kind kProbe{.name = "probe", .pattern = {kNoop, kRead, kWrite}, .npat = 3, .frames = 0, .sync = true,
                  .attacks = false, .period = 3 * kSec};
const Kind kCrawlRead{.name = "crawler", .pattern = {kRead}, .upto = 40, .drip = true};
const Kind kCrawlWrite{.name = "crawler", .pattern = {kWrite}, .upto = 40, .drip = true};
const Kind kNearlyWhole{.name = "nearly-whole", .pattern = {kWrite}, .short_by = 1};
const Kind kPacedStop{.name = "paced-then-stop", .pattern = {kWrite}, .rate = 128 * kKiB, .short_by = 1};
const Kind kPacedDrip{.name = "paced-then-drip", .pattern = {kWrite}, .rate = 128 * kKiB, .short_by = 100, .drip = true};
// Its sockets take its first reply; its later requests ask while the next
// sits unmoved.
const Kind kNonReader{.name = "non-reader", .pattern = {kRead}, .frames = 8, .reads = false};
// Honest writers stream writes, each followed by a read of it, at their pace: a
// read's request then often comes in two pieces, and must still hold its
// reply's room before it goes.
const Kind kHonest64{.name = "honest", .pattern = {kWrite, kRead}, .npat = 2, .frames = 0, .rate = 64 * kKiB,
                     .attacks = false};
const Kind kHonest128{.name = "honest", .pattern = {kWrite, kRead}, .npat = 2, .frames = 0, .rate = 128 * kKiB,
                      .attacks = false};

struct Sent {
    Req r;
    uint64_t first = 0, whole = 0, answered = 0;  // when it began, was all sent, was answered
    uint32_t sent = 0;
};

// A peer, and the server's connection to it.
struct Conn {
    const Kind* k = nullptr;
    std::vector<Sent> frames;
    size_t cur = 0;                                             // the frame the peer sends
    uint64_t sent = 0, next_at = 0, drip_at = 0, stopped = 0;  // stopped: when it fell under the floor
    std::deque<uint64_t> seen;                                  // its stream at its last five checks
    bool closed = false, waiting = false, replied = false, have = false, rx = false;  // have: a whole header
    size_t at = 0, frames_at_arm = 0;                           // the frame the server reads
    uint32_t rx_off = 0, room = 0, ask_room = 0;
    uint64_t queued = 0, rx_cost = 0, ask_charge = 0, rx_held[RPC_POOL_LOOSE] = {}, inflight = 0, moved = 0;
    uint64_t deadline = 0;
    std::deque<std::pair<uint8_t, uint64_t>> txq;  // replies unwritten: pool, cost
    rpc_admit_clock clock;
};

struct Flight {
    uint64_t due;
    size_t conn, frame;
    uint64_t held[RPC_POOL_LOOSE];
    uint8_t pool;  // its reply's: the one that holds the most of it
};

// A shape's first few faults are told, with the shape and the time; one is enough.
#define MODEL_CHECK(cond) \
    if (cond) {           \
    } else if (++faults <= 3) ADD_FAILURE() << name << " at " << now / kMs << " ms: "

struct Sim;
Sim* g_sim;

struct Sim {
    const char* name;
    uint64_t cap, now = 0, over = 0;
    size_t closes = 0, attackers = 0;
    int faults = 0;
    rpc_gate g;
    std::vector<Conn> c;
    std::vector<rpc_gate_waiter> w;
    std::vector<uint32_t> waits;
    std::deque<rpc_gate_waiter*> woken;
    std::vector<Flight> flights;

    Sim(const char* n, uint64_t socket, const std::vector<std::pair<const Kind*, size_t>>& groups)
        : name(n), cap(socket) {
        rpc_gate_init(&g, kLimit);
        for (const auto& [k, count] : groups) {
            for (size_t j = 0; j < count; j++, attackers += k->attacks) {
                c.emplace_back().k = k;
                c.back().next_at = k == &kProbe ? 1 * kSec + j * 370 * kMs : 0;  // once the others began, apart
            }
        }
        w = std::vector<rpc_gate_waiter>(c.size());
        waits.resize(c.size());
        for (size_t i = 0; i < c.size(); i++) {
            w[i].on_grant = [](rpc_gate_waiter* x) { g_sim->woken.push_back(x); };
            w[i].wake = [](rpc_gate_waiter*) {};
            w[i].owner_waits = &waits[i];
        }
    }

    uint64_t missing(const Conn& x) const {
        const uint64_t have = (x.rx ? x.rx_off : 24) + x.queued, len = x.frames[x.at].r.len;
        return len > have ? len - have : 0;
    }

    void send(Conn& x) {
        const Kind& k = *x.k;
        for (uint64_t budget = k.rate ? k.rate * kTick / kSec : UINT64_MAX; budget;) {
            if (x.cur == x.frames.size()) {
                const bool more = k.frames ? x.frames.size() < k.frames : now < kStop;
                if (!more || now < x.next_at || (k.sync && x.cur && !x.frames.back().answered)) return;
                x.frames.push_back({k.pattern[x.cur % k.npat], now});
                x.next_at = now + k.period;
            }
            Sent& f = x.frames[x.cur];
            const uint32_t stop = k.upto ? k.upto : f.r.len - k.short_by;
            uint64_t n = f.sent < stop ? std::min<uint64_t>(stop - f.sent, budget) : 0;
            if (f.sent >= stop && k.drip && f.sent < f.r.len && now >= x.drip_at) n = 1, x.drip_at = now + 5 * kSec;
            n = std::min(n, cap - std::min(cap, x.queued));  // a full socket blocks it
            if (!n) return;
            f.sent += uint32_t(n), x.sent += n, x.queued += n;
            budget -= budget == UINT64_MAX ? 0 : n;
            if (f.sent == stop && stop < f.r.len) x.stopped = now, x.drip_at = now + 5 * kSec;
            if (f.sent == f.r.len) f.whole = now, x.cur++;
        }
    }

    void take_room(Conn& x, uint8_t pool) {
        x.rx_held[pool] += x.ask_charge - x.rx_cost;
        x.rx_cost = x.ask_charge;
        x.room = x.ask_room;
        if (!x.rx) x.rx = true, x.rx_off = 24;
    }

    void dispatch(size_t i) {
        Conn& x = c[i];
        if (rpc_gate_holds_begun(&w[i])) rpc_gate_end_frame(&g, &w[i]);
        MODEL_CHECK(x.rx_cost >= x.frames[x.at].r.whole) << "conn " << i << "'s frame went without its reply's room";
        Flight f{now + kService, i, x.at, {}, RPC_POOL_LIMIT};
        for (uint8_t p = 0; p < RPC_POOL_LOOSE; p++) {
            f.held[p] = std::exchange(x.rx_held[p], 0);
            if (f.held[p] > f.held[f.pool]) f.pool = p;
        }
        x.inflight += std::exchange(x.rx_cost, 0);
        x.rx = x.have = false, x.at++;
        flights.push_back(f);
    }

    // Reads what the frame's room allows and asks for its next step, as conn_step does.
    void pump(size_t i) {
        Conn& x = c[i];
        while (!x.closed && !x.waiting) {
            if (!x.have) {
                if (x.at == x.frames.size() || x.queued < 24) break;
                x.have = true, x.queued -= 24;
                continue;
            }
            const Req& r = x.frames[x.at].r;
            if (x.rx && x.rx_off < x.room) {
                const uint32_t n = uint32_t(std::min<uint64_t>(x.queued, x.room - x.rx_off));
                if (!n) break;
                x.rx_off += n, x.queued -= n;
                continue;
            }
            const rpc_admit_frame f{r.len, r.whole, kOverhead, x.rx, x.rx ? x.rx_off : 24, x.rx ? x.room : 0,
                                    x.rx_cost};
            rpc_admit_ask a;
            const rpc_admit_step s = rpc_admit_next(f, uint32_t(std::min<uint64_t>(r.len, f.read + x.queued)), &a);
            if (s == RPC_ADMIT_WAIT) break;
            if (s == RPC_ADMIT_TAKE) {
                dispatch(i);
                continue;
            }
            x.ask_room = a.room, x.ask_charge = a.charge;
            rpc_gate_waiter& gw = w[i];
            gw.counts = x.txq.empty(), gw.reads = x.replied && x.txq.empty();
            gw.partial = a.partial, gw.ends = a.ends, gw.frame = r.whole, gw.commit = a.commit;
            uint64_t load = x.rx_cost + x.inflight;
            for (const auto& [p, n] : x.txq) load += n;
            const uint8_t cls = x.rx ? RPC_CLASS_STEP
                                : load == 0 && r.whole <= kQuantum / 8 ? RPC_CLASS_EMPTY
                                : gw.reads ? RPC_CLASS_READER : RPC_CLASS_HOLDS;
            uint8_t pool;
            if (!rpc_gate_ask(&g, &gw, a.charge - x.rx_cost, cls, kQuantum, &pool)) {
                x.waiting = true;
                break;
            }
            take_room(x, pool);
        }
        if (x.closed) return;
        if (x.have) rpc_admit_look(&x.clock, x.sent, missing(x), now);
        else rpc_admit_stop(&x.clock);
        if (!x.have && !x.waiting && !x.queued) rpc_gate_end_turn(&w[i]);
    }

    // The gate's grants, taken in their order once it let go.
    void drain() {
        while (!woken.empty()) {
            const size_t i = size_t(woken.front() - w.data());
            woken.pop_front();
            uint8_t pool;
            if (c[i].closed) continue;
            MODEL_CHECK(rpc_gate_take_grant(&g, &w[i], &pool)) << "conn " << i << " woken without a grant";
            take_room(c[i], pool);
            c[i].waiting = false;
            pump(i);
        }
    }

    // All it holds goes back; its requests in flight are freed unanswered.
    void close(size_t i) {
        Conn& x = c[i];
        x.closed = true, x.waiting = false, closes++;
        rpc_gate_cancel(&g, &w[i]);
        for (const auto& [p, n] : x.txq) rpc_gate_release(&g, p, n);
        x.txq.clear();
        if (rpc_gate_holds_begun(&w[i])) rpc_gate_end_frame(&g, &w[i]);
        for (uint8_t p = 0; p < RPC_POOL_LOOSE; p++) rpc_gate_release(&g, p, std::exchange(x.rx_held[p], 0));
        x.rx_cost = 0;
        drain();
    }

    void reply(const Flight& f) {
        Conn& x = c[f.conn];
        Sent& s = x.frames[f.frame];
        // Charged before its request goes, as conn_reply does, so that the
        // request's room is not handed out from under it.
        if (!x.closed) rpc_gate_charge(&g, f.pool, s.r.reply);
        for (uint8_t p = 0; p < RPC_POOL_LOOSE; p++) rpc_gate_release(&g, p, f.held[p]), x.inflight -= f.held[p];
        if (x.closed) return drain();
        s.answered = now;
        if (x.k->reads || !x.replied) {  // written and read at once; a non-reader's first, into its socket
            rpc_gate_release(&g, f.pool, s.r.reply);
            x.replied = true;
        } else {
            if (x.txq.empty()) x.moved = now;
            x.txq.push_back({f.pool, s.r.reply});
        }
        drain();
    }

    // conn_stall_expired, and the rule it serves judged from the peer's side.
    void stall_check(size_t i) {
        Conn& x = c[i];
        x.seen.push_back(x.sent);
        if (x.seen.size() > 5) x.seen.pop_front();
        if (x.txq.empty() && !x.have) return;
        if (x.waiting && w[i].partial && !w[i].ends && x.have && !missing(x)) {
            // All of it came while it waited: it asks again, whole in hand.
            rpc_gate_cancel(&g, &w[i]);
            x.waiting = false;
            pump(i);
            drain();
        }
        const uint64_t out_left = x.txq.empty() ? UINT64_MAX : now - x.moved >= kStall ? 0 : 1;
        uint64_t miss = 0, in_left = UINT64_MAX;
        if (x.have) {
            miss = missing(x);
            rpc_admit_look(&x.clock, x.sent, miss, now);
            in_left = rpc_admit_stall_in(&x.clock, now, kStall, miss, x.queued, cap / 3);
        }
        uint32_t others = 0;
        for (size_t j = 0; j < c.size(); j++) others += j != i && c[j].waiting && w[j].counts;
        MODEL_CHECK(others == rpc_gate_waiting_besides(&g, &waits[i])) << "conn " << i << "'s others miscounted";
        // Its clock moved last at the latest at the first look after its
        // peer stopped, and what it drips since is less than its need.
        const bool stalled =
            x.stopped && x.cur == x.at && miss && x.queued < cap / 3 && now >= x.stopped + kStall * 5 / 4 + kTick;
        if (std::min(out_left, in_left) > 0 || !others) {
            MODEL_CHECK(!stalled || !others) << "conn " << i << ", under the floor since " << x.stopped / kMs
                                             << " ms, not closed while others wait";
            return;
        }
        // A clock that stood still for the time-out: its peer added less than
        // the floor over it, with its frame not all come and its socket not full.
        MODEL_CHECK(out_left == 0 || (miss && x.queued < cap / 3 && x.sent - x.seen.front() < RPC_FLOOR_BYTES))
            << "conn " << i << " closed having sent " << x.sent - x.seen.front() << " bytes in "
            << (x.seen.size() - 1) * kStall / 4 / kMs << " ms, " << miss << " missing, " << x.queued
            << " in its socket";
        close(i);
    }

    void tick() {
        const auto due = std::stable_partition(flights.begin(), flights.end(), [&](auto& f) { return f.due > now; });
        const std::vector<Flight> replies(due, flights.end());
        flights.erase(due, flights.end());
        for (const Flight& f : replies) reply(f);
        for (size_t i = 0; i < c.size(); i++) {
            Conn& x = c[i];
            if (x.closed) continue;
            send(x);
            pump(i);
            drain();
            if ((now / kTick + i) % kCheckTicks == 0) stall_check(i);
            // A frame read (not waiting at the gate) must be whole in time.
            if (x.closed || !x.have || x.waiting) {
                x.deadline = 0;
            } else if (!x.deadline || x.frames_at_arm != x.at) {
                x.deadline = now + kFrameLimit, x.frames_at_arm = x.at;
            } else if (now >= x.deadline) {
                close(i);
            }
        }
        uint64_t held = 0;
        for (const Conn& x : c) {
            held += x.rx_cost;
            for (const auto& [p, n] : x.txq) held += n;
        }
        for (const Flight& f : flights)
            for (uint64_t n : f.held) held += n;
        MODEL_CHECK(g.total.load() == held) << "the gate holds " << g.total.load() << ", the server " << held;
        MODEL_CHECK(g.held[RPC_POOL_LIMIT] <= kLimit + kQuantum) << "the limit holds " << g.held[RPC_POOL_LIMIT];
        MODEL_CHECK(g.held[RPC_POOL_SLACK] <= kLimit / 8) << "the slack holds " << g.held[RPC_POOL_SLACK];
        MODEL_CHECK(g.held[RPC_POOL_RESERVE] <= kLimit / 8) << "the reserve holds " << g.held[RPC_POOL_RESERVE];
        over = std::max(over, g.held[RPC_POOL_LIMIT] - std::min(g.held[RPC_POOL_LIMIT], kLimit));
    }

    // Runs to kEnd; returns the worst probe wait.
    uint64_t run() {
        for (now = 0; now < kEnd && faults <= 3; now += kTick) tick();
        uint64_t worst = 0;
        for (size_t i = 0; i < c.size(); i++) {
            const Conn& x = c[i];
            MODEL_CHECK(x.k->attacks || !x.closed) << x.k->name << " " << i << " closed";
            // A non-reader's later requests wait on its own replies: only readers' are due.
            if (x.closed || !x.k->reads) continue;
            for (const Sent& f : x.frames) {
                MODEL_CHECK(x.k->attacks || f.whole)
                    << x.k->name << " " << i << "'s frame begun at " << f.first / kMs << " ms still not sent whole";
                if (!f.whole) continue;
                const uint64_t wait = (f.answered ? f.answered : kEnd) - f.whole;
                MODEL_CHECK(wait <= kBound) << x.k->name << " " << i << "'s request of " << f.r.len
                                            << " bytes whole at " << f.whole / kMs << " ms waited " << wait / kMs
                                            << " ms";
                if (x.k == &kProbe) worst = std::max(worst, wait);
            }
        }
        return worst;
    }
};

TEST(AdmissionModel, PeersOfEveryKindKeepTheBoundAndWellBehavedRequestsTheirTime) {
    struct Shape {
        const char* name;
        std::vector<std::pair<const Kind*, size_t>> groups;
        uint64_t socket = kSocket;
        bool doubles = false;  // twice the attackers of the shape before it
    };
    // N attackers' frames fill the limit several times over; 100 honest
    // writers keep it busy, 200 hold three times its size begun.
    constexpr size_t kN = 200, kProbes = 8;
    const std::vector<Shape> shapes = {
        {"crawlers", {{&kCrawlRead, kN / 2}, {&kCrawlWrite, kN / 2}}},
        {"crawlers x2", {{&kCrawlRead, kN}, {&kCrawlWrite, kN}}, kSocket, true},
        {"nearly-whole", {{&kNearlyWhole, kN}}},
        {"nearly-whole x2", {{&kNearlyWhole, 2 * kN}}, kSocket, true},
        {"paced-then-stop", {{&kPacedStop, kN}}},
        {"paced-then-stop x2", {{&kPacedStop, 2 * kN}}, kSocket, true},
        {"paced-then-drip", {{&kPacedDrip, kN}}},
        {"paced-then-drip x2", {{&kPacedDrip, 2 * kN}}, kSocket, true},
        {"non-readers", {{&kNonReader, kN}}},
        {"non-readers x2", {{&kNonReader, 2 * kN}}, kSocket, true},
        {"honest writers", {{&kHonest64, 50}, {&kHonest128, 50}}},
        {"honest writers x2", {{&kHonest64, 100}, {&kHonest128, 100}}},
        {"honest writers, small sockets", {{&kHonest64, 50}, {&kHonest128, 50}}, kSmallSocket},
        {"honest writers x2, small sockets", {{&kHonest64, 100}, {&kHonest128, 100}}, kSmallSocket},
    };
    uint64_t before = 0;
    for (const Shape& s : shapes) {
        auto groups = s.groups;
        groups.push_back({&kProbe, kProbes});
        auto sim = std::make_unique<Sim>(s.name, s.socket, groups);
        g_sim = sim.get();
        const uint64_t worst = sim->run();
        if (s.doubles) {
            EXPECT_LE(worst, before + 1 * kSec) << s.name << ": twice the attackers made a probe wait longer";
        }
        before = worst;
        printf("[ covered  ] %-32s worst probe wait %5llu ms, closed %3zu of %3zu attackers, limit past its size "
               "by %4llu KiB at most\n",
               s.name, (unsigned long long)(worst / kMs), sim->closes, sim->attackers,
               (unsigned long long)(sim->over / kKiB));
    }
}

}  // namespace
