// RPC transport frames: their bytes on the wire, replies matched to their
// requests by xid in any order, error frames, sizes past the limit, and
// bodies read and written through the caller's accessors.

#include "rpc_server_internal.h"
#include "transport_test_util.h"

using namespace rttest;

// Drives the RPC transport's client endpoint and server over real sockets, and checks each
// behaviour by what crosses the wire and what reaches the completion recorder rec. Some tests talk
// to a RawPeer or RawClient that reads and writes raw frames; others start a server whose handler
// answers, parks or fails requests. The frames built here start with a 24-byte header: a 32-bit
// length at offset 0, the type at 4 and a 16-byte xid at 8, with the body from 24. Per message,
// rec's Outcome gives the completion count, error, copied reply and timing. Tests wait on rec's
// total before checking, then close the endpoint and free their messages.
TEST_F(RpcTransport, FrameBytesOnTheWireAndXidLayout) {
    RawPeer peer;
    // Each request frame is 40 bytes: the 24-byte header and a 16-byte body, so each buffer takes
    // exactly one frame.
    std::vector<uint8_t> got1(40), got2(40);
    uint8_t xid1[16], xid2[16];
    peer.run([&](int fd) {
        ASSERT_TRUE(RawPeer::read_full(fd, got1.data(), got1.size()));
        ASSERT_TRUE(RawPeer::read_full(fd, got2.data(), got2.size()));
        // Answer the second first, with a recognisable body.
        for (auto* g : {&got2, &got1}) {
            // The reply is 36 bytes, the 24-byte header plus the 12 bytes below. Its type is one
            // above the request's, and it carries the request's xid from bytes 8..23, which is
            // what the endpoint matches it by.
            auto h = RawPeer::header(36, kReqType + 1, g->data() + 8);
            h.insert(h.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
            ASSERT_TRUE(RawPeer::write_full(fd, h.data(), h.size()));
        }
        // Blocks on one more byte, which the client does not send, so the peer's side stays open
        // until the endpoint is closed.
        char c;
        RawPeer::read_full(fd, &c, 1);
    });
    kiv_rpc_endpoint* ep = make_ep(&peer.addr);
    kiv_msg* m1 = make_req(40, 0x11);
    kiv_msg* m2 = make_req(40, 0x22);
    // The xids are set when the requests are built, so they are copied here to rebuild the exact
    // bytes the peer should have read.
    memcpy(xid1, m1->buf + 8, 16);
    memcpy(xid2, m2->buf + 8, 16);
    EXPECT_EQ(kiv_rpc_call(ep, m1), 0);
    EXPECT_EQ(kiv_rpc_call(ep, m2), 0);
    // Waiting for both completions means the peer thread has already filled got1 and got2 before
    // they are compared.
    ASSERT_TRUE(rec.wait_total(2));

    // Expected frame one is fill 0x11 overwritten by length 40 at 0, the request type at 4 and the
    // xid at 8, leaving bytes 24..39 as body.
    std::vector<uint8_t> want(40, 0x11);
    put32(want.data(), 40);
    put32(want.data() + 4, kReqType);
    memcpy(want.data() + 8, xid1, 16);
    EXPECT_EQ(got1, want);
    // Frame two differs only in its body fill and its xid; length and type are the same.
    std::fill(want.begin() + 24, want.end(), 0x22);
    memcpy(want.data() + 8, xid2, 16);
    EXPECT_EQ(got2, want);
    // Same salt, counter little-endian from 1 in bytes 8..15.
    EXPECT_EQ(memcmp(xid1, xid2, 8), 0);
    uint64_t c1, c2;
    memcpy(&c1, xid1 + 8, 8);
    memcpy(&c2, xid2 + 8, 8);
    EXPECT_EQ(c1, 1u);
    EXPECT_EQ(c2, 2u);

    for (kiv_msg* m : {m1, m2}) {
        Outcome o = rec.get(m);
        EXPECT_EQ(o.count, 1);
        EXPECT_EQ(o.error, 0u);
        ASSERT_EQ(o.reply.size(), 36u);
        EXPECT_EQ(le32(o.reply.data()), 36u);
        EXPECT_EQ(le32(o.reply.data() + 4), kReqType + 1);
        // Each reply carries its own request's xid even though the peer answered in reverse order.
        EXPECT_EQ(memcmp(o.reply.data() + 8, m->buf + 8, 16), 0);
        // Byte 35 is the last of the 12 appended bytes, so the whole body was kept.
        EXPECT_EQ(o.reply[35], 12);
        EXPECT_TRUE(o.on_evloop);
    }
    // The peer wrote m2's reply first, so m2 must not complete later than m1.
    EXPECT_LE(rec.get(m2).at, rec.get(m1).at);
    kiv_rpc_close(ep);
    kiv_free_msg(m1);
    kiv_free_msg(m2);
}

TEST_F(RpcTransport, HundredInFlightAnsweredOutOfOrder) {
    start_server();
    // Parking leaves every request unanswered, so all 100 are in flight on the connection at once.
    handler = [this](kiv_rpc_sconn* c, kiv_msg* req) { park(c, req); };
    kiv_rpc_endpoint* ep = make_ep();
    std::vector<kiv_msg*> msgs;
    // Request i is 64 bytes with fill byte i from offset 24, so the server reads i back at offset
    // 30.
    for (int i = 0; i < 100; i++) {
        kiv_msg* m = make_req(64, uint8_t(i));
        msgs.push_back(m);
        kiv_rpc_call(ep, m);
    }
    ASSERT_TRUE(wait_parked(100));
    auto reqs = take_parked();
    // Reversing and then swapping two entries gives an order that is neither the send order nor
    // its mirror.
    std::reverse(reqs.begin(), reqs.end());
    std::swap(reqs[10], reqs[60]);
    {
        kiv_loop_guard g(&proc);
        for (auto& [c, req] : reqs) {
            // The reply carries the request's fill byte, so a mismatch shows.
            kiv_msg* r = kiv_rpc_alloc_reply(req, 32 + req->buf[30]);
            // The whole body after the header takes the fill byte, and reply i is 32 + i bytes: 32
            // for i = 0 up to 131 for i = 99.
            memset(r->buf + 24, req->buf[30], r->total_len - 24);
            kiv_rpc_reply(c, r);
            kiv_free_msg(req);
            // Drops the connection reference that came with the parked request, once its reply is
            // handed over.
            kiv_rpc_sconn_unref(c);
        }
    }
    ASSERT_TRUE(rec.wait_total(100));
    for (int i = 0; i < 100; i++) {
        Outcome o = rec.get(msgs[i]);
        EXPECT_EQ(o.count, 1);
        ASSERT_EQ(o.error, 0u) << i;
        // The size 32 + i and the last byte identify whose reply arrived, so a wrong xid match
        // would show here.
        ASSERT_EQ(o.reply.size(), 32u + i);
        EXPECT_EQ(o.reply.back(), uint8_t(i));
        kiv_free_msg(msgs[i]);
    }
    // All 100 calls shared one accepted connection.
    EXPECT_EQ(accepts.load(), 1);
    kiv_rpc_close(ep);
}

TEST_F(RpcTransport, ErrorFrameGivesPeerCodeWithoutReply) {
    start_server();
    handler = [](kiv_rpc_sconn* c, kiv_msg* req) {
        kiv_rpc_reply_error(c, req, KIV_E_BUSY);
        kiv_free_msg(req);
    };
    kiv_rpc_endpoint* ep = make_ep();
    kiv_msg* m = make_req(48);
    kiv_rpc_call(ep, m);
    ASSERT_TRUE(rec.wait_total(1));
    Outcome o = rec.get(m);
    // The peer's code comes back ORed with KIV_E_PEER, and no reply is delivered.
    EXPECT_EQ(o.error, KIV_E_PEER | KIV_E_BUSY);
    EXPECT_FALSE(o.has_reply);
    kiv_rpc_close(ep);
    kiv_free_msg(m);
}

TEST_F(RpcTransport, WrongReplyTypeIsProtocolErrorAndStreamGoesOn) {
    start_server();
    handler = [](kiv_rpc_sconn* c, kiv_msg* req) {
        kiv_msg* r = kiv_rpc_alloc_reply(req, 40);
        // Only the request filled with 1 gets a reply whose type is rewritten to kReqType + 3.
        if (req->buf[24] == 1) put32(r->buf + 4, kReqType + 3);
        kiv_rpc_reply(c, r);
        kiv_free_msg(req);
    };
    kiv_rpc_endpoint* ep = make_ep();
    kiv_msg* bad = make_req(32, 1);
    kiv_msg* good = make_req(32, 2);
    kiv_rpc_call(ep, bad);
    kiv_rpc_call(ep, good);
    ASSERT_TRUE(rec.wait_total(2));
    EXPECT_EQ(rec.get(bad).error, KIV_E_PROTO);
    EXPECT_FALSE(rec.get(bad).has_reply);
    // The next call still succeeds and accepts stays 1, so the mistyped frame was consumed without
    // dropping the connection.
    EXPECT_EQ(rec.get(good).error, 0u);
    EXPECT_EQ(rec.get(good).reply.size(), 40u);
    EXPECT_EQ(accepts.load(), 1);
    kiv_rpc_close(ep);
    kiv_free_msg(bad);
    kiv_free_msg(good);
}

TEST_F(RpcTransport, OversizedSendFailsWithoutSending) {
    start_server();
    params.max_msg = 4096;
    kiv_rpc_endpoint* ep = make_ep();
    kiv_msg* big = make_req(4097);
    // The call is made inside a job, and inline_done then shows whether the failure came back
    // inline during the call.
    in_job([&] { kiv_rpc_call(ep, big); });
    ASSERT_TRUE(rec.wait_total(1));
    EXPECT_EQ(rec.get(big).error, KIV_E_TOOBIG);
    EXPECT_FALSE(rec.get(big).inline_done);
    EXPECT_EQ(ep->state, KIV_RPC_STATE_IDLE);  // not even a connect
    // A frame of exactly max_msg bytes goes through.
    kiv_msg* ok = make_req(4096);
    kiv_rpc_call(ep, ok);
    ASSERT_TRUE(rec.wait_total(2));
    EXPECT_EQ(rec.get(ok).error, 0u);
    kiv_rpc_call(ep, big);
    ASSERT_TRUE(rec.wait_total(3));
    EXPECT_EQ(rec.get(big).error, KIV_E_TOOBIG);
    EXPECT_EQ(rec.get(big).count, 2);
    // Only the 4096-byte request reached the server; neither oversized attempt was sent.
    EXPECT_EQ(requests.load(), 1);
    kiv_rpc_close(ep);
    kiv_free_msg(big);
    kiv_free_msg(ok);
}

TEST_F(RpcTransport, OversizedReplyAbortsStream) {
    start_server();
    params.max_msg = 4096;
    // Requests filled with 1 get an 8192-byte reply, twice max_msg. The others are parked, so they
    // are still outstanding when the stream aborts.
    handler = [this](kiv_rpc_sconn* c, kiv_msg* req) {
        if (req->buf[24] == 1) {
            kiv_rpc_reply(c, kiv_rpc_alloc_reply(req, 8192));
            kiv_free_msg(req);
        } else {
            park(c, req);
        }
    };
    kiv_rpc_endpoint* ep = make_ep();
    kiv_msg* a = make_req(40, 2);
    kiv_msg* b = make_req(40, 3);
    kiv_msg* big = make_req(40, 1);
    kiv_rpc_call(ep, a);
    kiv_rpc_call(ep, b);
    ASSERT_TRUE(wait_parked(2));
    kiv_rpc_call(ep, big);
    ASSERT_TRUE(rec.wait_total(3));
    // The oversized reply fails its own call with KIV_E_TOOBIG first; the abort that follows ends
    // the parked calls with KIV_E_CONNLOST.
    EXPECT_EQ(rec.get(big).error, KIV_E_TOOBIG);
    EXPECT_EQ(rec.get(a).error, KIV_E_CONNLOST);
    EXPECT_EQ(rec.get(b).error, KIV_E_CONNLOST);
    EXPECT_LT(rec.get(big).at, rec.get(a).at);
    EXPECT_EQ(aborts.load(), 1);
    EXPECT_EQ(abort_reason.load(), int(KIV_E_TOOBIG));
    kiv_rpc_close(ep);
    for (kiv_msg* m : {a, b, big}) kiv_free_msg(m);
}

TEST_F(RpcTransport, ZeroCopyRequestAndReplyThroughAccessors) {
    start_server();
    std::vector<uint8_t> seen;
    handler = [&](kiv_rpc_sconn* c, kiv_msg* req) {
        seen.assign(req->buf, req->buf + req->total_len);
        // Reply: 40-byte fixed part, then 3000 data bytes.
        kiv_msg* r = kiv_rpc_alloc_reply(req, 40 + 3000);
        // The data byte at offset i is i * 7 truncated, so dst[j] must equal (j + 40) * 7 mod 256.
        for (uint32_t i = 40; i < r->total_len; i++) r->buf[i] = uint8_t(i * 7);
        kiv_rpc_reply(c, r);
        kiv_free_msg(req);
    };
    // The reply hook below captures nothing, so the binding and engine it uses come through
    // statics.
    static Bulk* s_reply_bulk;
    // Sixteen 0xcc bytes past the 3000 the binding may fill catch any overrun.
    std::vector<uint8_t> dst(3000 + 16, 0xcc);
    Bulk rb{40, dst.data(), 3000, {}};
    s_reply_bulk = &rb;
    static kiv_rpc_engine* s_eng;
    s_eng = &eng;
    ops.alloc_reply = [](kiv_rpc_engine* e, const uint8_t hdr[24]) -> kiv_msg* {
        EXPECT_EQ(e, s_eng);
        // The header's xid must still resolve to a pending call when the hook runs.
        EXPECT_NE(kiv_rpc_lookup_xid(e, hdr + 8), nullptr);
        kiv_msg* m = kiv_rpc_alloc_input_msg(e, 40);
        // The announced length is capped at 3040, the 40 kept bytes plus the binding's 3000, so
        // the frame never asks for more than dst holds.
        m->total_len = std::min<uint32_t>(le32(hdr), 40 + 3000);
        memcpy(m->buf, hdr, 24);
        bind_bulk(m, s_reply_bulk);
        m->done = rpc_work_input;
        return m;
    };
    kiv_rpc_endpoint* ep = make_ep();

    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
    // Only the 48-byte fixed part is allocated; the 1000 data bytes come through qb when the frame
    // is written.
    kiv_msg* m = kiv_rpc_alloc_output_msg(48);
    m->total_len = 1536;  // 48 + 1000 rounded up to 512
    put32(m->buf, 1536);
    put32(m->buf + 4, kReqType);
    kiv_rpc_get_new_xid(&eng, m->buf + 8);
    memset(m->buf + 24, 0x48, 24);
    m->done = Recorder::done;
    m->priv = &rec;
    Bulk qb{48, data.data(), 1000, {}};
    bind_bulk(m, &qb);
    kiv_rpc_call(ep, m);
    ASSERT_TRUE(rec.wait_total(1));
    ASSERT_EQ(rec.get(m).error, 0u);

    ASSERT_EQ(seen.size(), 1536u);
    EXPECT_EQ(memcmp(seen.data() + 24, std::vector<uint8_t>(24, 0x48).data(), 24), 0);
    EXPECT_EQ(memcmp(seen.data() + 48, data.data(), 1000), 0);
    // Bytes 1048..1535, the padding after 48 + 1000, reached the server as zeros.
    EXPECT_TRUE(std::all_of(seen.begin() + 1048, seen.end(), [](uint8_t v) { return v == 0; }));
    // The request's accessor was called at offsets that never go backwards.
    for (size_t i = 1; i < qb.calls.size(); i++) EXPECT_LE(qb.calls[i - 1].first, qb.calls[i].first);

    // The reply's data went straight into the caller's buffer.
    Outcome o = rec.get(m);
    EXPECT_EQ(o.reply.size(), 40u);  // kept part only
    for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(dst[i], uint8_t((i + 40) * 7)) << i;
    // The guard byte just past the 3000 copied bytes is untouched.
    EXPECT_EQ(dst[3000], 0xcc);
    for (size_t i = 1; i < rb.calls.size(); i++) EXPECT_LE(rb.calls[i - 1].first, rb.calls[i].first);
    // The reply accessor was never asked for header bytes.
    EXPECT_GE(rb.calls.front().first, 24u);
    kiv_rpc_close(ep);
    kiv_free_msg(m);
}

TEST_F(RpcTransport, ReplyHookShorterThanAnnouncedDiscardsExcess) {
    start_server();
    handler = [](kiv_rpc_sconn* c, kiv_msg* req) {
        // Request 1 gets a 5000-byte reply and request 2 a 100-byte one, each body byte holding
        // its offset's low byte.
        uint32_t len = req->buf[24] == 1 ? 5000 : 100;
        kiv_msg* r = kiv_rpc_alloc_reply(req, len);
        for (uint32_t i = 24; i < len; i++) r->buf[i] = uint8_t(i);
        kiv_rpc_reply(c, r);
        kiv_free_msg(req);
    };
    static std::atomic<int> hooks{0};
    // A static keeps its value from earlier runs, so it is reset here.
    hooks = 0;
    ops.alloc_reply = [](kiv_rpc_engine* e, const uint8_t hdr[24]) -> kiv_msg* {
        hooks++;
        if (le32(hdr) != 5000) return nullptr;  // default handling for the others
        // Only 1000 bytes of the 5000-byte reply are kept; the other 4000 must still be read and
        // dropped before the next frame.
        kiv_msg* m = kiv_rpc_alloc_input_msg(e, 1000);
        memcpy(m->buf, hdr, 24);
        m->done = rpc_work_input;
        return m;
    };
    kiv_rpc_endpoint* ep = make_ep();
    kiv_msg* a = make_req(40, 1);
    kiv_msg* b = make_req(40, 2);
    kiv_rpc_call(ep, a);
    kiv_rpc_call(ep, b);
    ASSERT_TRUE(rec.wait_total(2));
    Outcome oa = rec.get(a), ob = rec.get(b);
    ASSERT_EQ(oa.error, 0u);
    ASSERT_EQ(oa.reply.size(), 1000u);
    for (uint32_t i = 24; i < 1000; i++) ASSERT_EQ(oa.reply[i], uint8_t(i));
    // Reply b follows the 4000 discarded bytes and still arrives intact, so the stream stayed
    // aligned.
    ASSERT_EQ(ob.error, 0u);
    ASSERT_EQ(ob.reply.size(), 100u);
    for (uint32_t i = 24; i < 100; i++) ASSERT_EQ(ob.reply[i], uint8_t(i));
    EXPECT_EQ(le32(ob.reply.data() + 4), kReqType + 1);
    // The hook was asked about both replies.
    EXPECT_EQ(hooks.load(), 2);
    EXPECT_EQ(accepts.load(), 1);
    kiv_rpc_close(ep);
    kiv_free_msg(a);
    kiv_free_msg(b);
}

TEST_F(RpcTransport, EarlyReplyHeldUntilTheRequestIsWritten) {
    RawPeer peer(4096);
    std::atomic<size_t> peer_read{0};
    std::atomic<bool> go{false};
    const uint32_t total = 16u << 20;
    peer.run([&](int fd) {
        uint8_t hdr[24];
        // Only the header is read before replying, so the reply arrives while most of the request
        // is still unwritten.
        ASSERT_TRUE(RawPeer::read_full(fd, hdr, sizeof hdr));
        auto r = RawPeer::header(32, kReqType + 1, hdr + 8);
        r.resize(32, 0x66);
        ASSERT_TRUE(RawPeer::write_full(fd, r.data(), r.size()));
        // The frame cannot be out before the test has looked: the rest of it
        // waits in the sender until this reads.
        while (!go) std::this_thread::sleep_for(1ms);
        std::vector<uint8_t> buf(65536);
        // Drains the rest of the request, and peer_read shows how much had arrived at any moment.
        size_t left = total - 24;
        while (left) {
            // Ends the peer early if the socket does not become readable or the read fails.
            if (!rttest::wait_readable(fd)) return;
            ssize_t n = read(fd, buf.data(), std::min(left, buf.size()));
            if (n <= 0) return;
            left -= size_t(n);
            peer_read += size_t(n);
        }
        char c;
        RawPeer::read_full(fd, &c, 1);
    });
    params.max_msg = total;
    kiv_rpc_endpoint* ep = make_ep(&peer.addr);
    kiv_msg* big = make_req(total, 0x12);
    size_t read_at_done = 0;
    // Records how much of the request the peer had read at the moment the call completes.
    rec.extra = [&](kiv_msg*) { read_at_done = peer_read.load(); };
    bool reply_in = false;
    {
        // The peer's one frame is the reply, written whole, so the read that
        // logs its header takes all of it; a job queued after that runs once
        // that read and the completions it made are over.
        LogCapture logs(&proc, 7);
        kiv_rpc_call(ep, big);
        reply_in = rttest::wait_until([&] { return logs.count(7, "received frame") > 0; }, 60s);
        in_job([] {});
    }
    EXPECT_EQ(rec.count_total(), 0);  // the reply is in, the frame is not out yet
    // Lets the peer drain the request; only after that can the write end and the held reply
    // complete the call.
    go = true;
    ASSERT_TRUE(reply_in);
    ASSERT_TRUE(rec.wait_total(1));
    // The sender's buffers hold at most a few MiB: most of the frame had to
    // reach the peer before the write could end.
    EXPECT_GT(read_at_done, size_t(total) / 2);
    Outcome o = rec.get(big);
    EXPECT_EQ(o.error, 0u);
    ASSERT_EQ(o.reply.size(), 32u);
    // The last byte is the peer's 0x66 padding, so all 32 reply bytes were kept.
    EXPECT_EQ(o.reply[31], 0x66);
    kiv_rpc_close(ep);
    kiv_free_msg(big);
}

// A server takes frames of any size however they arrive: written whole, two
// in one write (the second read behind the first), or in pieces, with or
// without a shared budget; every one is answered whole, in order, and
// nothing stays charged.
TEST_F(RpcTransport, FramesOfAnySizeAreTakenHoweverTheyArrive) {
    enum How { kWhole, kTwoAtOnce, kPieces };
    // A budget of 0 runs with no budget; 8 MiB puts a shared one on the server.
    for (uint64_t budget_bytes : {uint64_t(0), uint64_t(8) << 20}) {
        // (1 << 20) + 3 is 1048579 bytes, not a multiple of the 1000-byte pieces.
        for (uint32_t len : {100u, 10u << 10, 100u << 10, (1u << 20) + 3}) {
            for (How how : {kWhole, kTwoAtOnce, kPieces}) {
                SCOPED_TRACE(::testing::Message() << "budget " << budget_bytes << ", frame " << len << ", how " << how);
                // Each case starts a fresh server and stops it at the end, so no connection or
                // charge carries over.
                start_server();
                kiv_rpc_budget* budget = budget_bytes ? kiv_rpc_budget_create(budget_bytes) : nullptr;
                if (budget) kiv_rpc_server_set_budget(srv, budget);
                RawClient peer(srv_addr);
                ASSERT_GE(peer.fd, 0);
                const uint32_t n = how == kTwoAtOnce ? 2 : 1;
                std::vector<uint8_t> out;
                for (uint32_t i = 0; i < n; i++) {
                    // Only the xid's first byte is set, to the frame's index, which the reply must
                    // carry back at byte 8.
                    uint8_t xid[16] = {uint8_t(i)};
                    std::vector<uint8_t> f = RawPeer::header(len, kReqType, xid);
                    f.resize(len, uint8_t(0x30 + i));
                    out.insert(out.end(), f.begin(), f.end());
                }
                // In pieces, bytes go out 1000 at a time with 100-microsecond pauses, so the
                // server gets each frame over many reads; otherwise everything goes in one write.
                const size_t piece = how == kPieces ? 1000 : out.size();
                for (size_t at = 0; at < out.size(); at += piece) {
                    ASSERT_TRUE(RawPeer::write_full(peer.fd, out.data() + at, std::min(piece, out.size() - at)));
                    if (how == kPieces) std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                // Replies are read in send order, each as long as its request and ending in that
                // request's fill byte.
                for (uint32_t i = 0; i < n; i++) {
                    std::vector<uint8_t> got(len);
                    ASSERT_TRUE(RawPeer::read_full(peer.fd, got.data(), got.size())) << "reply " << i;
                    EXPECT_EQ(le32(got.data()), len);
                    EXPECT_EQ(got[8], i);
                    EXPECT_EQ(got[len - 1], uint8_t(0x30 + i)) << "reply " << i << " body damaged";
                }
                if (budget) {
                    EXPECT_TRUE(wait_until([&] { return kiv_rpc_budget_held(budget) == 0; }))
                        << kiv_rpc_budget_held(budget) << " bytes still charged";
                    // Frames taken in steps ended: none counts as begun, or past the limit.
                    EXPECT_EQ(0u, budget->gate.begun);
                    EXPECT_EQ(nullptr, budget->gate.over);
                    kiv_rpc_budget_put(budget);
                }
                stop_server();
            }
        }
    }
}
