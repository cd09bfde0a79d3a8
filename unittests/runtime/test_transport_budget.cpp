// The RPC server's budgets: a peer that pipelines requests and reads
// nothing is held to what it may have in flight, alone or with a budget
// shared by many connections and loops, and loses nothing once it reads.

#include <map>

#include "rpc_server_internal.h"
#include "transport_test_util.h"

using namespace rttest;

// A peer that pipelines requests and never reads its replies is read only
// while what it has in flight stays within the budget: by count, or by the
// per-request charge of a server whose replies are large. With every frame
// already in the socket, the server reads until it holds its limit (or all
// that is left), and no further until the requests it holds are freed.
TEST_F(RpcTransport, ServerStopsReadingAPeerOverItsBudget) {
    struct Case {
        uint32_t charge;
        size_t limit;  // most requests the server may hold at once
        uint32_t total;
    };
    const Case cases[] = {{0, 1024, 3000}, {4u << 20, (64u << 20) / ((4u << 20) + KIV_RPC_MSG_OVERHEAD) + 1, 300}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.charge);
        start_server();
        kiv_rpc_server_set_request_charge(srv, k.charge);
        requests = 0;
        handler = [this](kiv_rpc_sconn* c, kiv_msg* req) { park(c, req); };
        RawClient peer(srv_addr);
        ASSERT_GE(peer.fd, 0);
        const uint32_t total = k.total;
        const std::vector<uint8_t> all = RawClient::frames(total);
        {
            // All of it is in the socket before the server's first read, so
            // a server that read past its limit would do so in that read.
            rttest::LoopHolder hold(&proc);
            ASSERT_TRUE(RawPeer::write_full(peer.fd, all.data(), all.size()));
        }
        size_t taken = 0, most = 0;
        while (taken < total) {
            const size_t expect = std::min<size_t>(k.limit, total - taken);
            ASSERT_TRUE(wait_parked(expect)) << parked_count() << " held after " << taken << " taken";
            // Under the loop lock the server takes no frame meanwhile: what
            // is taken is all it held.
            kiv_loop_guard g(&proc);
            std::vector<std::pair<kiv_rpc_sconn*, kiv_msg*>> held = take_parked();
            most = std::max(most, held.size());
            taken += held.size();
            for (auto& [c, req] : held) {
                kiv_free_msg(req);
                kiv_rpc_sconn_unref(c);
            }
        }
        EXPECT_EQ(requests.load(), int(total));
        EXPECT_LE(most, k.limit);
        stop_server();
    }
}

// Peers that each send one request and read nothing: past a shared
// budget's limit a connection that holds nothing is read only within the
// budget's slack, not one frame per connection, so a hundred of them hold
// no more than a few. Each peer ends its sending after its request: the
// server sees every connection end, read or dropped unread, and with
// nothing freed meanwhile, what it holds then is the most it took. Once the
// requests are freed, a reader that waited is served.
TEST_F(RpcTransport, SharedBudgetTakesFramesOfIdleConnectionsOnlyWithinItsSlack) {
    constexpr uint64_t kLimit = 1u << 20;
    constexpr uint64_t kSlack = kLimit / 8;
    constexpr uint32_t kCharge = 64u << 10;
    constexpr int kPeers = 100;  // 6.25 MiB, one request each
    constexpr uint32_t kEchoType = kReqType + 2;
    start_server();
    kiv_rpc_budget* budget = kiv_rpc_budget_create(kLimit);
    ASSERT_NE(budget, nullptr);
    kiv_rpc_server_set_budget(srv, budget);
    kiv_rpc_server_set_request_charge(srv, kCharge);
    handler = [this](kiv_rpc_sconn* c, kiv_msg* req) {
        if (le32(req->buf + 4) == kEchoType)
            echo(c, req);
        else
            park(c, req);
    };
    const std::vector<uint8_t> one = RawClient::frames(1);
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < kPeers; i++) {
        peers.push_back(std::make_unique<RawClient>(srv_addr));
        ASSERT_GE(peers.back()->fd, 0);
        ASSERT_TRUE(RawPeer::write_full(peers.back()->fd, one.data(), one.size()));
        ASSERT_EQ(0, shutdown(peers.back()->fd, SHUT_WR));
    }
    ASSERT_TRUE(rttest::wait_until([&] { return closes.load() == kPeers; }, std::chrono::seconds(120)))
        << closes.load() << " of " << kPeers << " connections ended";
    // A frame is taken while the total is within limit and slack, and
    // adds one charge.
    const size_t most = size_t((kLimit + kSlack) / kCharge) + 1;
    EXPECT_LE(parked_count(), most);
    EXPECT_GE(parked_count(), size_t(kLimit / kCharge));
    EXPECT_LE(kiv_rpc_budget_peak(budget), kLimit + kSlack + kCharge);

    RawClient reader(srv_addr);
    ASSERT_GE(reader.fd, 0);
    timeval tv{60, 0};
    setsockopt(reader.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t xid[16] = {};
    put32(xid, 7);
    std::vector<uint8_t> f = RawPeer::header(24, kEchoType, xid);
    ASSERT_TRUE(RawPeer::write_full(reader.fd, f.data(), f.size()));
    const std::vector<std::pair<kiv_rpc_sconn*, kiv_msg*>> taken = take_parked();
    for (auto& [c, req] : taken) {
        kiv_free_msg(req);
        kiv_rpc_sconn_unref(c);
    }
    uint8_t h[24];
    ASSERT_TRUE(RawPeer::read_full(reader.fd, h, sizeof h));
    EXPECT_EQ(7u, le32(h + 8));
    // The peers' connections went with them: nothing of theirs is read now.
    EXPECT_EQ(int(taken.size()) + 1, requests.load());
    kiv_rpc_budget_put(budget);
    stop_server();
}

// Two servers, each on a loop of its own (as the loops of one service),
// share one budget; their peers pipeline requests for large replies and
// read nothing, then all at once. The total never passes the written
// bound; the others wait, their requests unread in the socket, and once
// the peers read every reply arrives, whole and in order.
TEST_F(RpcTransport, BudgetSharedByTwoServersHoldsTheirTotalAndLosesNothing) {
    constexpr uint64_t kLimit = 1u << 20;
    constexpr uint32_t kBody = 64u << 10;
    constexpr int kPerServer = 3;
    // 6 x 200 x 64 KiB = 75 MiB of replies: the socket buffers (4 MiB at
    // most each way) take a small part, the budget has to hold the rest back.
    constexpr uint32_t kCount = 200;
    kiv_rpc_budget* budget = kiv_rpc_budget_create(kLimit);
    ASSERT_NE(budget, nullptr);
    struct Loops {
        kiv_process second{};
        bool started = false;
        kiv_rpc_server* srv[2] = {};
        ~Loops() {
            for (kiv_rpc_server* s : srv)
                if (s) kiv_rpc_server_close(s);
            if (started) {
                kiv_process_terminate(&second);
                kiv_process_wait(&second);
            }
            kiv_process_fini(&second);
        }
    } loops;
    ASSERT_EQ(kiv_process_init_(&loops.second), 0);
    ASSERT_EQ(kiv_process_start(&loops.second, "rpc-test-2"), 0);
    loops.started = true;
    static const kiv_rpc_server_ops sops = {
        [](kiv_rpc_sconn* c, kiv_msg* req, void* arg) {
            ++*static_cast<std::atomic<int>*>(arg);
            kiv_rpc_reply(c, patterned_reply(req, kBody));
            kiv_free_msg(req);
        },
        nullptr,
        nullptr,
    };
    requests = 0;
    std::vector<std::unique_ptr<RawClient>> peers;
    kiv_process* on[2] = {&proc, &loops.second};
    for (int i = 0; i < 2; i++) {
        kiv_netaddr a{}, bound{};
        kiv_parse_netaddr_port("127.0.0.1", "0", &a);
        ASSERT_EQ(kiv_rpc_listen(on[i], &a, 1u << 20, &sops, &requests, &loops.srv[i]), 0);
        kiv_rpc_server_set_budget(loops.srv[i], budget);
        kiv_rpc_server_addr(loops.srv[i], &bound);
        for (int k = 0; k < kPerServer; k++) {
            peers.push_back(std::make_unique<RawClient>(bound, 16 << 10));
            ASSERT_GE(peers.back()->fd, 0);
        }
    }
    const std::vector<uint8_t> all = RawClient::frames(kCount);
    for (auto& p : peers) ASSERT_TRUE(RawPeer::write_full(p->fd, all.data(), all.size()));
    // The limit is reached while nobody reads. It need not stay passed: the
    // kernel's send buffers, which grow as they fill, take some of what it
    // held.
    ASSERT_TRUE(rttest::wait_until([&] { return kiv_rpc_budget_peak(budget) > kLimit; }, 120s))
        << "held " << kiv_rpc_budget_held(budget) << " after " << requests.load() << " requests";

    std::vector<std::string> failures(peers.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < peers.size(); i++)
        readers.emplace_back([&, i] {
            ::testing::AssertionResult r = read_patterned(peers[i]->fd, kCount, ~size_t(0));
            if (!r) failures[i] = r.message();
        });
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < peers.size(); i++) EXPECT_EQ("", failures[i]) << "peer " << i;
    EXPECT_EQ(requests.load(), int(peers.size() * kCount));
    // Once they read, the peers may use the reserve too.
    EXPECT_LE(kiv_rpc_budget_peak(budget), kiv_rpc_budget_bound(budget, 2, 24 + kBody));
    // A reply leaves the total once its write returns, which the peer may
    // outrun.
    EXPECT_TRUE(rttest::wait_until([&] { return kiv_rpc_budget_held(budget) == 0; }, 60s))
        << kiv_rpc_budget_held(budget);
    kiv_rpc_budget_put(budget);
}

namespace {

constexpr uint32_t kEcho = kReqType + 2;

// One echo round trip on `c`; false if no answer came within the hang guard.
bool echo_round_trip(RawClient& c, uint32_t xid_no) {
    timeval tv{60, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t xid[16] = {};
    put32(xid, xid_no);
    std::vector<uint8_t> f = RawPeer::header(24, kEcho, xid);
    uint8_t h[24];
    return RawPeer::write_full(c.fd, f.data(), f.size()) && RawPeer::read_full(c.fd, h, sizeof h) &&
           le32(h + 8) == xid_no;
}

}  // namespace

// Peers that hold what they asked for and never let go fill the limit, and
// peers that hold nothing yet fill the slack; a peer that has read a reply
// and holds nothing is still served, from the reserve, while all of them
// stay connected (the stall time-out lies far beyond the test).
TEST_F(RpcTransport, AReaderIsServedBesideAnyNumberOfPeersThatHoldTheBudget) {
    constexpr uint64_t kLimit = 1u << 20;
    constexpr uint32_t kCharge = 64u << 10;
    constexpr int kHogs = 40;  // 40 x 8 x 64 KiB: sixteen times the limit
    start_server();
    kiv_rpc_budget* budget = kiv_rpc_budget_create(kLimit);
    ASSERT_NE(budget, nullptr);
    kiv_rpc_budget_set_stall_timeout(budget, 600000);
    kiv_rpc_server_set_budget(srv, budget);
    kiv_rpc_server_set_request_charge(srv, kCharge);
    handler = [this](kiv_rpc_sconn* c, kiv_msg* req) {
        if (le32(req->buf + 4) == kEcho)
            echo(c, req);
        else
            park(c, req);
    };
    RawClient reader(srv_addr);
    ASSERT_GE(reader.fd, 0);
    ASSERT_TRUE(echo_round_trip(reader, 1));

    const std::vector<uint8_t> eight = RawClient::frames(8);
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < kHogs; i++) {
        hogs.push_back(std::make_unique<RawClient>(srv_addr));
        ASSERT_GE(hogs.back()->fd, 0);
        ASSERT_TRUE(RawPeer::write_full(hogs.back()->fd, eight.data(), eight.size()));
    }
    // Frames of peers that hold nothing are taken until the slack is full,
    // the others until the limit is: from then on every hog whose frames
    // are not all in waits, as nobody who has not read a reply brings one.
    auto all_in = [&] {
        std::lock_guard<std::mutex> g(smu);
        std::map<kiv_rpc_sconn*, uint32_t> n;
        for (auto& p : parked) n[p.first]++;
        return uint32_t(std::count_if(n.begin(), n.end(), [](auto& e) { return e.second == 8; }));
    };
    kiv_rpc_budget_stats st;
    ASSERT_TRUE(wait_until([&] {
        kiv_rpc_budget_get_stats(budget, &st);
        return st.paused + all_in() == uint32_t(kHogs);
    })) << st.paused << " of " << kHogs << " hogs wait, " << st.held << " bytes held";
    ASSERT_TRUE(echo_round_trip(reader, 2));
    kiv_rpc_budget_get_stats(budget, &st);
    EXPECT_EQ(0u, st.stall_closes);
    EXPECT_EQ(uint32_t(kHogs) + 1, st.conns);
    EXPECT_EQ(0, closes.load());
    EXPECT_LE(st.peak, kiv_rpc_budget_bound(budget, 1, kCharge));
    hogs.clear();
    stop_server();
    kiv_rpc_budget_put(budget);
}

// A peer that holds room and does not let it go (its replies do not move,
// or it began a frame, charged as its bytes came, and sends no more
// of it) is closed once it has not moved for the stall time-out while
// another connection waits for room, and not while nobody waits, its own
// late answer waiting included, nor once that answer stopped waiting; the
// waiting connection is then served. The waiter holds a request, so the
// limit the stuck peer fills is its only room. A begun frame whose bytes
// keep coming at the floor or faster is not stuck while they come; one
// whose bytes crawl below it is.
TEST_F(RpcTransport, APeerHoldingRoomThatDoesNotMoveIsClosedOnlyWhileOthersWait) {
    constexpr uint64_t kLimit = 1u << 20;
    constexpr uint32_t kStallMs = 300;
    // Past what a peer's socket buffers take on loopback (4 MiB each way at
    // most), so that most of the reply stays queued at the server.
    constexpr uint32_t kBody = 8u << 20;
    constexpr uint32_t kPark = kEcho + 2, kLate = kEcho + 4;
    enum Stuck { kReplies, kBegun, kOwnLateWaits, kBegunMoving, kBegunCrawling };
    for (Stuck how : {kReplies, kBegun, kOwnLateWaits, kBegunMoving, kBegunCrawling}) {
        const bool drips = how == kBegunMoving || how == kBegunCrawling;
        SCOPED_TRACE(how);
        start_server(16u << 20);
        kiv_rpc_budget* budget = kiv_rpc_budget_create(kLimit);
        ASSERT_NE(budget, nullptr);
        // A frame that moves gets a time-out a loaded machine's scheduler
        // cannot eat between two of its bytes.
        const uint32_t stall_ms = drips ? 5 * kStallMs : kStallMs;
        kiv_rpc_budget_set_stall_timeout(budget, stall_ms);
        kiv_rpc_server_set_budget(srv, budget);
        kiv_rpc_late* late = nullptr;
        handler = [&](kiv_rpc_sconn* c, kiv_msg* req) {
            const uint32_t type = le32(req->buf + 4);
            if (type == kEcho) return echo(c, req);
            if (type == kPark) return park(c, req);
            // Asked while nothing of its own is queued: it counts as waiting.
            if (type == kLate) late = kiv_rpc_late_ask(c, 64u << 10, [](void*) {}, nullptr);
            kiv_rpc_reply(c, patterned_reply(req, kBody));
            kiv_free_msg(req);
        };
        uint8_t xid[16] = {};
        RawClient filler(srv_addr), stuck(srv_addr, 16 << 10);
        ASSERT_GE(stuck.fd, 0);
        ASSERT_GE(filler.fd, 0);
        if (how == kOwnLateWaits) {
            // A parked frame past the limit: the late answer waits for room.
            std::vector<uint8_t> big = RawPeer::header(2u << 20, kPark, xid);
            big.resize(2u << 20);
            ASSERT_TRUE(RawPeer::write_full(filler.fd, big.data(), big.size()));
            ASSERT_TRUE(wait_parked(1));
        }
        if (how == kBegun || drips) {
            // A frame holds what came of it: three quarters of a frame of
            // twice the limit, all the limit holds, takes it past its size.
            std::vector<uint8_t> begun = RawPeer::header(2u << 20, kReqType, xid);
            begun.resize(kLimit + kLimit / 2);
            ASSERT_TRUE(RawPeer::write_full(stuck.fd, begun.data(), begun.size()));
            ASSERT_TRUE(wait_until([&] { return kiv_rpc_budget_held(budget) > kLimit; }));
        } else {
            const std::vector<uint8_t> one = RawPeer::header(24, how == kReplies ? kReqType : kLate, xid);
            ASSERT_TRUE(RawPeer::write_full(stuck.fd, one.data(), one.size()));
            ASSERT_TRUE(wait_until([&] { return kiv_rpc_budget_held(budget) > kLimit + kLimit / 4; }));
        }
        // Nobody else waits: the stuck peer outlives its stall time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kStallMs));
        kiv_rpc_budget_stats st;
        kiv_rpc_budget_get_stats(budget, &st);
        EXPECT_EQ(0u, st.stall_closes);
        if (how == kOwnLateWaits) {
            EXPECT_EQ(1u, st.waiting) << "the late answer does not wait";
            {
                kiv_loop_guard g(&proc);
                kiv_rpc_late_cancel(late);
            }
            // Its own wait is over, and still nobody else waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * kStallMs));
            kiv_rpc_budget_get_stats(budget, &st);
            EXPECT_EQ(0u, st.stall_closes) << "closed once its own late answer no longer waited";
        } else {
            // It waits, and the stuck peer goes for it.
            RawClient waiter(srv_addr);
            ASSERT_GE(waiter.fd, 0);
            const std::vector<uint8_t> held = RawPeer::header(24, kPark, xid);
            ASSERT_TRUE(RawPeer::write_full(waiter.fd, held.data(), held.size()));
            ASSERT_TRUE(wait_parked(1));
            if (drips) {
                // A piece of the frame every tenth of the time-out, from before
                // the waiter asks until four time-outs after it is seen waiting:
                // 256 bytes, two and a half times the floor in all, or a byte.
                const uint8_t three[16] = {3};
                const std::vector<uint8_t> ask = RawPeer::header(24, kEcho, three);
                ASSERT_TRUE(RawPeer::write_full(stuck.fd, xid, 1));
                ASSERT_TRUE(RawPeer::write_full(waiter.fd, ask.data(), ask.size()));
                auto end = Clock::now() + kHangGuard;
                const std::vector<uint8_t> piece(how == kBegunMoving ? 256 : 1);
                for (bool seen = false; Clock::now() < end && RawPeer::write_full(stuck.fd, piece.data(), piece.size());) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms / 10));
                    kiv_rpc_budget_get_stats(budget, &st);
                    if (st.waiting == 1 && !std::exchange(seen, true))
                        end = Clock::now() + std::chrono::milliseconds(4 * stall_ms);
                }
                if (how == kBegunMoving) {
                    EXPECT_EQ(1u, st.waiting) << "the waiter no longer waits";
                    EXPECT_EQ(0u, st.stall_closes) << "closed while its frame moved";
                }
            }
            ASSERT_TRUE(echo_round_trip(waiter, 3));
            kiv_rpc_budget_get_stats(budget, &st);
            EXPECT_EQ(1u, st.stall_closes);
            // The closed peer's begun frame ended with it.
            EXPECT_EQ(0u, budget->gate.begun);
            EXPECT_EQ(nullptr, budget->gate.over);
            std::vector<uint32_t> got = stuck.replies_until_closed();
            EXPECT_TRUE(got.empty()) << got.size() << " whole replies reached the stuck peer";
        }
        stop_server();
        for (auto& p : take_parked()) {
            kiv_free_msg(p.second);
            kiv_rpc_sconn_unref(p.first);
        }
        kiv_rpc_budget_put(budget);
    }
}

// A peer that pipelines small requests gets its turn on the loop like any
// other connection, a few hundred frames at a time: with ten thousand of
// its frames in the socket before the server looks, a request that another
// connection sent behind them is taken long before the last of them.
TEST_F(RpcTransport, APipeliningPeerTakesTurnsWithTheOtherConnectionsOfItsLoop) {
    constexpr uint32_t kFrames = 10000;
    start_server();
    std::mutex mu;
    std::vector<uint32_t> order;  // xids as taken; the other connection's is ~0
    handler = [&](kiv_rpc_sconn* c, kiv_msg* req) {
        {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(le32(req->buf + 4) == kEcho ? ~0u : le32(req->buf + 8));
        }
        echo(c, req);
    };
    RawClient hog(srv_addr), other(srv_addr);
    ASSERT_GE(hog.fd, 0);
    ASSERT_GE(other.fd, 0);
    // Both connections are accepted before the frames come.
    ASSERT_TRUE(wait_until([&] { return accepts.load() == 2; }));
    {
        rttest::LoopHolder hold(&proc);
        const std::vector<uint8_t> all = RawClient::frames(kFrames);
        // 240 KB: the socket buffers take it all while nobody reads.
        ASSERT_TRUE(RawPeer::write_full(hog.fd, all.data(), all.size()));
        uint8_t xid[16] = {};
        std::vector<uint8_t> f = RawPeer::header(24, kEcho, xid);
        ASSERT_TRUE(RawPeer::write_full(other.fd, f.data(), f.size()));
    }
    uint8_t h[24];
    ASSERT_TRUE(RawPeer::read_full(other.fd, h, sizeof h));
    ASSERT_TRUE(wait_until([&] { return requests.load() == int(kFrames) + 1; }));
    std::lock_guard<std::mutex> g(mu);
    size_t at = std::find(order.begin(), order.end(), ~0u) - order.begin();
    EXPECT_LT(at, size_t(kFrames) / 4) << "taken after " << at << " of the pipelining peer's frames";
    order.erase(order.begin() + long(at));
    for (uint32_t i = 0; i < kFrames; i++) ASSERT_EQ(i, order[i]) << "the peer's frames out of order";
}

// A connection let in while nobody waits has a turn at the gate, which ends
// once its socket is drained: when it comes back with a frame that the room
// left would take, a connection that began to wait meanwhile is there
// first, and it waits behind it. The limit is the only room of both: the
// one coming back holds a request, the waiter's frame is larger than the
// slack and the reserve. Every frame is a header, charged by its type.
TEST_F(RpcTransport, AConnectionBackFromIdleWaitsBehindThoseWhoBeganToWaitMeanwhile) {
    constexpr uint32_t kThreeQuarters = kReqType + 2, kQuarter = kReqType + 4;
    start_server();
    kiv_rpc_budget* budget = kiv_rpc_budget_create(1u << 20);
    ASSERT_NE(budget, nullptr);
    kiv_rpc_server_set_budget(srv, budget);
    kiv_rpc_budget_put(budget);  // the server's reference keeps it
    kiv_rpc_server_set_request_charge(srv, 768u << 10);
    kiv_rpc_server_set_request_charge_of(srv, [](uint32_t type) {
        return type == kThreeQuarters ? 768u << 10 : type == kQuarter ? 256u << 10 : 0u;
    });
    handler = [this](kiv_rpc_sconn* c, kiv_msg* req) { park(c, req); };
    auto waiting = [&](uint32_t n) {
        kiv_rpc_budget_stats st;
        kiv_rpc_budget_get_stats(budget, &st);
        return st.waiting == n;
    };
    auto send = [](const RawClient& to, uint32_t type) {
        const uint8_t xid[16] = {};
        const std::vector<uint8_t> f = RawPeer::header(24, type, xid);
        return to.fd >= 0 && RawPeer::write_full(to.fd, f.data(), f.size());
    };
    RawClient filler(srv_addr), back(srv_addr), waiter(srv_addr);
    // A small frame (its socket is drained after it) beside three quarters
    // of the limit, then a quarter that does not fit what is left, and again
    // a small frame, which does.
    ASSERT_TRUE(send(filler, kThreeQuarters) && wait_parked(1));
    ASSERT_TRUE(send(back, kReqType) && wait_parked(2));
    ASSERT_TRUE(send(waiter, kQuarter) && wait_until([&] { return waiting(1); }));
    ASSERT_TRUE(send(back, kReqType) && wait_until([&] { return parked_count() == 3 || waiting(2); }));
    EXPECT_EQ(2u, parked_count()) << "the connection back from idle passed the one waiting";
}

// Connections that wait for room over a full shared budget are let in in
// turn, whatever they hold, however many frames they wrote at once, however
// large the frames ahead of them. The server parks requests and answers the
// oldest only while `least` are parked: the total stays near the limit, past
// three quarters of it. Counted in takes, never in time: a request is passed
// over by the takes after its write returned (a thread held back asks later).
TEST_F(RpcTransport, ConnectionsWaitingForRoomOverAFullSharedBudgetAreLetInInTurn) {
    constexpr uint64_t kLimit = 1u << 20;
    constexpr size_t kNone = SIZE_MAX;
    struct Shape {
        const char* name;
        int readers, deep;  // ask again once answered; the first `deep` write two requests at a time
        int peers;          // write `burst` frames of `body` bytes at once, `start` takes in, and read nothing
        uint32_t burst, body, charge;
        size_t least;   // the server answers the oldest while this many are parked
        size_t start, takes;  // the readers ask until `takes` more were taken, then all is answered
        bool probe;     // a fresh connection's echo, sent while nothing is answered and the peers wait
        size_t passed;  // most later takes before a reader's request, or the probe
        size_t by_peers;  // most takes of the peers, while the readers ask, before a reader's request
        uint32_t reader_body = 0, max_msg = 8u << 20;
        uint32_t window = 0;  // the first `deep` keep this many in flight, one sent per reply, instead
        size_t peer_passed = kNone;  // most later takes before a peer's frame
    };
    // Passed over: a turn of every other connection, another for those whose
    // frames the loop took up in the same pass, a third for those that hold
    // nothing taking the slack and reserve meanwhile. By the pipeliner, which
    // always waits: the turn it was in when the request was sent and one
    // turn ahead of it, each what room was free, a frame in the limit and one
    // in the reserve (its replies move), and as many again while the loop
    // had not read the request yet: room nobody waits for goes to the one in
    // its turn, and a request written during the loop's pass is read in the
    // next. Its share of all takes is no bound: it grows as the machine holds
    // the readers back.
    // The probe holds nothing and the slack has room for it: at most the
    // frames the loop was already taking. 160 KiB frames do not fit the slack.
    // A bulk frame of 700 KiB that waits for the limit beside a reader that
    // keeps 16 frames of 100 KiB in flight (the server holds four of them
    // at least, so the bulk frame fits only once the reader stops taking the
    // limit) is passed by the frames the loop took before it read its
    // header (the reader's 16), by one turn of the reader (1 MiB: ten of its
    // frames), and by those it brings through the reserve while the limit
    // drains: each lets the server answer one of at most ten in the limit.
    const Shape shapes[] = {
        {"one reader with two in flight among readers with one", 40, 1, 0, 0, 0, 64u << 10, 16, 0, 1200, false,
         3 * 40, 0},
        {"a pipeliner beside readers", 20, 10, 1, 1000, 0, 64u << 10, 16, 36, 1000, false, 3 * 21, 2 * 2 * 2},
        {"a small frame not behind bulk", 0, 0, 8, 6, 160u << 10, 0, 6, 0, 0, true, 2 * 1, 0},
        // Fifteen parked fit the limit, sixteen do not: a server that waited
        // for a sixteenth would wait on the slack, which serves only a
        // connection that holds nothing, and none may be left.
        {"none left waiting after a release that made room", 0, 0, 24, 4, 0, 64u << 10, 15, 0, 48, false, kNone, 0},
        {"a bulk frame beside a reader pipelining smaller ones", 1, 1, 1, 1, 700u << 10, 0, 4, 16, 600, false, kNone,
         1, 100u << 10, 1u << 20, 16, 16 + 10 + 7},
    };
    for (const Shape& k : shapes) {
        SCOPED_TRACE(k.name);
        start_server(k.max_msg);
        kiv_rpc_budget* budget = kiv_rpc_budget_create(kLimit);
        ASSERT_NE(budget, nullptr);
        kiv_rpc_server_set_budget(srv, budget);
        kiv_rpc_server_set_request_charge(srv, k.charge);
        const int conns = k.readers + k.peers, probe = conns;
        // Under smu: per connection and frame (the xid), the takes (all, and
        // the peers' while the readers ask) before it was sent.
        using Mark = std::pair<size_t, size_t>;
        std::vector<std::vector<Mark>> sent(size_t(conns) + 1);
        std::vector<uint32_t> took(size_t(conns) + 1);
        size_t taken = 0, peer_takes = 0, written = 0, worst = 0, worst_of = 0, by_peers = 0, probe_passed = kNone;
        size_t worst_peer = 0;
        std::atomic<size_t> stop{kNone}, least{k.probe ? kNone : k.least};
        handler = [&](kiv_rpc_sconn* c, kiv_msg* req) {
            const uint32_t who = le32(req->buf + 8), seq = le32(req->buf + 12);
            const bool is_echo = le32(req->buf + 4) == kEcho;
            {
                std::lock_guard<std::mutex> g(smu);
                // Taken before its write returned: nothing passed it.
                const Mark at = sent[who][seq].first == kNone ? Mark{taken, peer_takes} : sent[who][seq];
                const size_t passed = taken - at.first;
                if (int(who) < k.readers && !is_echo && passed > worst) worst = passed, worst_of = who;
                if (int(who) < k.readers) by_peers = std::max(by_peers, peer_takes - at.second);
                if (int(who) == probe) probe_passed = passed;
                if (int(who) >= k.readers && int(who) < conns) worst_peer = std::max(worst_peer, passed);
                if (int(who) >= k.readers && int(who) < conns && taken < stop) peer_takes++;
                sent[who][seq] = {taken++, 0};  // not looked at again
                took[who]++;
            }
            is_echo ? echo(c, req) : park(c, req);
        };
        auto count = [&] {
            std::lock_guard<std::mutex> g(smu);
            return taken;
        };
        auto waiting = [&] {
            kiv_rpc_budget_stats st;
            kiv_rpc_budget_get_stats(budget, &st);
            return st.waiting;
        };
        // Writes `n` frames at once; they are sent once the write returns.
        auto send = [&](int fd, uint32_t who, uint32_t type, uint32_t n, uint32_t body) {
            std::vector<uint8_t> out;
            size_t first;
            {
                std::lock_guard<std::mutex> g(smu);
                first = sent[who].size();
                sent[who].resize(first + n, Mark{kNone, 0});
                written += n;
            }
            for (uint32_t i = 0; i < n; i++) {
                uint8_t xid[16] = {};
                put32(xid, who);
                put32(xid + 4, uint32_t(first + i));
                const std::vector<uint8_t> h = RawPeer::header(24 + body, type, xid);
                out.insert(out.end(), h.begin(), h.end());
                out.resize(out.size() + body);
            }
            const bool ok = RawPeer::write_full(fd, out.data(), out.size());
            std::lock_guard<std::mutex> g(smu);
            for (size_t i = first; i < first + n; i++)
                if (sent[who][i].first == kNone) sent[who][i] = {taken, peer_takes};
            return ok;
        };
        std::vector<std::unique_ptr<RawClient>> fds;
        uint8_t h[24];
        for (int i = 0; i < conns + int(k.probe); i++) {
            fds.push_back(std::make_unique<RawClient>(srv_addr));
            ASSERT_GE(fds.back()->fd, 0);
            // Readers have had a reply written: they may use the reserve.
            const bool ready =
                i >= k.readers || (send(fds[i]->fd, i, kEcho, 1, 0) && RawPeer::read_full(fds[i]->fd, h, 24));
            ASSERT_TRUE(ready) << "reader " << i;
        }
        // The server's side: answers the oldest while `least` are parked,
        // and once that is 1 all it parked in one release.
        auto answer = [&] {
            kiv_loop_guard g(&proc);
            std::lock_guard<std::mutex> pg(smu);
            const size_t n = least, upto = n == 1 ? parked.size() : 1;
            if (parked.size() < n) return false;
            for (size_t i = 0; i < upto; i++) {
                kiv_rpc_reply(parked[i].first, kiv_rpc_alloc_reply(parked[i].second, 24));
                kiv_free_msg(parked[i].second);
                kiv_rpc_sconn_unref(parked[i].first);
            }
            parked.erase(parked.begin(), parked.begin() + long(upto));
            return true;
        };
        std::atomic<bool> done{false};
        std::thread server_side([&] {
            while (!done)
                if (!answer()) std::this_thread::sleep_for(100us);
        });
        std::atomic<size_t> ended{0};
        std::vector<std::thread> threads;
        const size_t begun = count();
        for (int i = 0; i < k.readers; i++)
            threads.emplace_back([&, i] {
                const int fd = fds[i]->fd;
                uint8_t r[24];
                const uint32_t depth = i < k.deep ? k.window ? k.window : 2 : 1;
                const uint32_t refill = i < k.deep && k.window ? 1 : depth;
                uint32_t in_flight = depth;
                bool ok = send(fd, i, kReqType, depth, k.reader_body);
                while (ok && in_flight > 0 && RawPeer::read_full(fd, r, sizeof r))
                    if (--in_flight <= depth - refill && count() < stop)
                        ok = send(fd, i, kReqType, refill, k.reader_body), in_flight += refill;
                ended++;
            });
        EXPECT_TRUE(wait_until([&] { return count() >= begun + k.start; })) << count() << " taken";
        stop = count() + k.takes;
        for (int p = k.readers; p < conns; p++)
            threads.emplace_back([&, p] {
                send(fds[p]->fd, p, kReqType, k.burst, k.body);
                ended++;
            });
        if (k.probe) {
            // Every peer with frames left waits once the limit is full of
            // frames taken and begun (each holds what came of it), whatever
            // the split, and nothing is taken until the server answers.
            auto done = [&] {
                std::lock_guard<std::mutex> g(smu);
                return uint32_t(std::count(took.begin() + k.readers, took.begin() + conns, k.burst));
            };
            EXPECT_TRUE(wait_until([&] { return waiting() + done() == uint32_t(k.peers); }))
                << count() << " taken, " << waiting() << " waiting";
            EXPECT_TRUE(send(fds[probe]->fd, probe, kEcho, 1, 0));
            least = std::min(k.least, std::max<size_t>(count(), 1));
            EXPECT_TRUE(RawPeer::read_full(fds[probe]->fd, h, sizeof h));
        }
        EXPECT_TRUE(wait_until([&] { return count() >= stop; }))
            << count() << " of " << stop << " taken, " << parked_count() << " parked, held "
            << kiv_rpc_budget_held(budget) << ", " << waiting() << " waiting";
        least = 1;
        // A peer left waiting holds its thread: its socket's end lets it go.
        if (!wait_until([&] { return ended == threads.size(); }))
            for (auto& f : fds) shutdown(f->fd, SHUT_RDWR);
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(wait_until([&] { return count() == written && waiting() == 0; }))
            << count() << " of " << written << " frames taken, " << waiting() << " connections still waiting";
        done = true;
        server_side.join();
        {
            std::lock_guard<std::mutex> g(smu);
            EXPECT_LE(worst, k.passed) << "a request of reader " << worst_of << " (of " << k.readers << ", "
                                       << (int(worst_of) < k.deep ? "two" : "one") << " in flight) was passed over by "
                                       << worst << " later takes";
            if (k.probe) {
                EXPECT_LE(probe_passed, k.passed) << "the small frame was passed over by " << probe_passed
                                                  << " takes of bulk frames";
            }
            EXPECT_LE(worst_peer, k.peer_passed) << "a peer's frame was passed over by " << worst_peer << " later takes";
            EXPECT_LE(by_peers, k.by_peers) << "a reader's request was passed over by " << by_peers
                                            << " takes of the pipeliner (" << peer_takes << " of the " << k.takes
                                            << " takes while the readers asked)";
            printf("[ shape    ] %s: passed over by %zu (reader %zu), by the peers' %zu, probe by %zd, a peer's frame by "
                   "%zu; peers took %zu\n",
                   k.name, worst, worst_of, by_peers, k.probe ? ssize_t(probe_passed) : -1, worst_peer, peer_takes);
        }
        EXPECT_LE(kiv_rpc_budget_peak(budget), kiv_rpc_budget_bound(budget, 1, std::max(k.charge, 24 + k.body)));
        fds.clear();
        stop_server();
        kiv_rpc_budget_put(budget);
    }
}
