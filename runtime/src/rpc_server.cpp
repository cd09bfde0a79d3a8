// RPC transport, server side: accepted connections, request dispatch,
// ordered reply queues and late replies. Who may bring a frame when a budget is
// shared is the gate's business (rpc_budget.h); this file asks it and waits.
//
// Life of the records: a listener holds one reference for its creator and
// one per connection record; a connection record holds one reference while
// it is open, handed to its close event when it is dropped, plus those of
// its users. So on_close always finds its listener, and a parked reply can
// hold a connection past its close.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "rpc_admit.h"
#include "rpc_server_internal.h"

namespace {

constexpr uint32_t kRxBuf = 64 * 1024;
constexpr uint32_t kDirectMin = 8 * 1024;
constexpr int kMaxRounds = 32;
// A connection's turn on the loop ends after this many frames, and the rest
// of what it sent waits for its next turn: the loop serves its connections
// in turn, and a peer that pipelines small requests as fast as it can
// would otherwise keep it for a long while at each turn, and every other
// connection of the loop waiting that long.
constexpr uint64_t kFramesPerTurn = 256;
// A peer stops being read while what it has in flight (requests handed to
// the server and not yet freed) and queued (replies not yet written)
// exceeds a budget, so one peer that pipelines without reading its replies
// cannot make the server hold unbounded memory.
constexpr uint64_t kPauseBytes = 64ull << 20;
constexpr uint64_t kResumeBytes = 32ull << 20;
constexpr uint32_t kPauseRequests = 1024;
constexpr uint32_t kResumeRequests = 512;
// A peer that pipelines many requests gets the replies of a long read
// callback in pieces of about this size, not all at its end.
constexpr uint64_t kEarlyFlushBytes = 256 * 1024;
// A stalled connection is looked at again this often while nobody waits.
constexpr uint32_t kStallRecheckMs = 500;
// What the allocator adds to a block of its own, beside the block.
constexpr uint32_t kAllocOverhead = 32;

std::atomic<uint64_t> g_conn_ids{0};

}  // namespace

const uint32_t KIV_RPC_MSG_OVERHEAD = uint32_t(sizeof(rpc_msg)) + kAllocOverhead;

namespace {

void budget_add(kiv_rpc_budget* b, uint8_t pool, uint64_t n) {
    if (b) rpc_gate_charge(&b->gate, pool, n);
}

void budget_sub(kiv_rpc_budget* b, uint8_t pool, uint64_t n) {
    if (b) rpc_gate_release(&b->gate, pool, n);
}

void budget_unref(kiv_rpc_budget* b) {
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

// What a message holds: its record, the bytes it keeps, or its wire
// length where a chunk accessor serves more than it keeps (the pages
// behind a read reply).
uint64_t msg_cost(const rpc_msg* m) { return KIV_RPC_MSG_OVERHEAD + std::max(m->kept_len, m->total_len); }

// The per-loop scratch buffer reads go into: a connection keeps bytes of
// its own only when they are left behind a frame it may not take yet, so
// idle connections hold no receive buffer.
struct rx_scratch {
    uint8_t* buf = nullptr;
    bool busy = false;
    ~rx_scratch() { free(buf); }
};
thread_local rx_scratch t_scratch;

uint8_t* scratch_buf() {
    if (!t_scratch.buf) {
        t_scratch.buf = static_cast<uint8_t*>(malloc(kRxBuf));
        if (!t_scratch.buf) kiv_fatal("allocation failed: rpc receive buffer at %s", KIV_POS);
    }
    return t_scratch.buf;
}

// Runs `ev` (same loop: in the delivery queue, drained when the current
// callback ends) or `job` (from any other thread: evloop's next batch) on
// the loop of `rp`. The caller holds a reference that run or dropped gives up.
void post_to_loop(rpc_proc* rp, rpc_event* ev, kiv_job* job, void (*run)(void*), void (*dropped)(void*),
                  void* obj) {
    if (!rp) {
        dropped(obj);
    } else if (kiv_in_loop_context_of(rp->p)) {
        rp_push(rp, ev);
    } else if (kiv_post_in_job(rp->p, job, run, dropped, obj) < 0) {
        dropped(obj);
    }
}

}  // namespace

// Room asked for a late reply (kiv_rpc_late_ask).
struct kiv_rpc_late {
    rpc_gate_waiter gw;
    kiv_rpc_sconn* c = nullptr;  // referenced
    std::atomic<uint32_t> refs{1};  // its owner's, and a wake's on its way
    bool cancelled = false;  // answered or given up: ready is not called
    uint64_t reserved = 0;   // room set aside for it, in `pool`
    uint8_t pool = RPC_POOL_LIMIT;
    void (*ready)(void*) = nullptr;
    void* arg = nullptr;
    rpc_event ev{};
    kiv_job job{};
};

namespace {

void srv_unref(kiv_rpc_server* s) {
    uint32_t was = s->refs.fetch_sub(1, std::memory_order_acq_rel);
    KIV_BUG_ON(was == 0);
    if (was != 1) return;
    KIV_BUG_ON(!s->closed || !s->conns.empty());
    budget_unref(s->budget);
    s->magic = 0;
    delete s;
}

void conn_free(kiv_rpc_sconn* c) {
    kiv_rpc_server* s = c->srv;
    rpc_guard g(s->rp);
    kiv_free_msg(c->rx);
    free(c->stash);
    budget_unref(c->budget);
    c->magic = 0;
    delete c;
    srv_unref(s);
}

// A write is coming anyway: at the end of the connection's read callback,
// or from its queued flush event.
bool conn_flush_due(const kiv_rpc_sconn* c) { return c->reading || c->flush_ev.queued; }

void conn_set_mask(kiv_rpc_sconn* c) {
    if (!c->watch) return;
    // Waiting for room to write only once a write came up short: asking
    // for EPOLLOUT before every batch would cost two epoll_ctl calls each.
    bool want_out = !c->txq.empty() && !conn_flush_due(c);
    // A connection that is not read still hears its peer's close: nothing
    // else would end it, and what it holds (parked requests, its share of
    // the budget) would stay until those requests time out.
    uint32_t in = c->paused || c->draining ? uint32_t(EPOLLRDHUP) : uint32_t(EPOLLIN);
    uint32_t mask = in | (want_out ? uint32_t(EPOLLOUT) : 0u);
    if (mask != c->wmask && kiv_fd_watch_mod(c->watch, mask) == 0) c->wmask = mask;
}

void conn_set_paused(kiv_rpc_sconn* c, bool paused) {
    c->paused = paused;
    bool counted = paused && !c->dropped;
    if (c->budget && counted != c->counted_paused) {
        c->counted_paused = counted;
        if (counted)
            c->budget->paused.fetch_add(1);
        else
            c->budget->paused.fetch_sub(1);
    }
    conn_set_mask(c);
}

uint64_t conn_load(const kiv_rpc_sconn* c) {
    return c->tx_cost + c->inflight_bytes.load() + c->rx_cost + c->stash_cost;
}

bool conn_over_own(const kiv_rpc_sconn* c) {
    return c->inflight.load() >= kPauseRequests || conn_load(c) > kPauseBytes;
}

// A paused connection's own budget lets it be read again.
bool conn_own_ready(const kiv_rpc_sconn* c) {
    return c->inflight.load() < kResumeRequests && conn_load(c) < kResumeBytes;
}

// Its replies move: it has had one written whole and has none unwritten.
bool conn_reads(const kiv_rpc_sconn* c) { return c->replied && c->txq.empty(); }

// A turn at the gate: about one largest frame, so that each waiter let in
// brings one bulk frame, or many small ones, before the next.
uint64_t srv_quantum(const kiv_rpc_server* s) { return KIV_RPC_MSG_OVERHEAD + std::max(s->max_msg, s->charge); }

// The pools the gate may give a connection that holds `load` besides the
// frame of `cost`: the slack when it holds nothing and the frame is small
// (at most an eighth of a turn: a lock server's test, whose reply may
// carry an 8-KiB item, is), the reserve when its replies move, else the
// limit alone. The slack is kept for small requests: a data read is bulk
// whoever sends it, and each step of a frame asks as the whole frame.
uint8_t conn_class(const kiv_rpc_sconn* c, uint64_t load, uint64_t cost) {
    if (load == 0 && cost <= srv_quantum(c->srv) / 8) return RPC_CLASS_EMPTY;
    return conn_reads(c) ? RPC_CLASS_READER : RPC_CLASS_HOLDS;
}

void conn_look_again(kiv_rpc_sconn* c);

void conn_wake_run(void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    c->wake_pending = false;
    rpc_proc* rp = c->srv->rp;
    rp_enter(rp);
    if (!c->dropped) conn_look_again(c);
    kiv_rpc_sconn_unref(c);
    rp_leave(rp);
}

void conn_wake_dropped(void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    c->wake_pending = false;
    kiv_rpc_sconn_unref(c);
}

void conn_wake_ev_run(rpc_event* ev) {
    auto* c = static_cast<kiv_rpc_sconn*>(ev->obj);
    c->wake_pending = false;
    if (!c->dropped) conn_look_again(c);
    kiv_rpc_sconn_unref(c);
}

void conn_wake_ev_release(rpc_event* ev) { conn_wake_dropped(ev->obj); }

// Hands the connection, referenced by the caller, to its loop to look at
// its room again; from any thread.
void conn_wake(kiv_rpc_sconn* c) {
    if (c->wake_pending.exchange(true)) {
        kiv_rpc_sconn_unref(c);
        return;
    }
    post_to_loop(c->srv->rp, &c->wake_ev, &c->wake_job, conn_wake_run, conn_wake_dropped, c);
}

void conn_gate_granted(rpc_gate_waiter* w) {
    kiv_rpc_sconn_ref(reinterpret_cast<kiv_rpc_sconn*>(reinterpret_cast<char*>(w) - offsetof(kiv_rpc_sconn, gw)));
}

void conn_gate_wake(rpc_gate_waiter* w) {
    conn_wake(reinterpret_cast<kiv_rpc_sconn*>(reinterpret_cast<char*>(w) - offsetof(kiv_rpc_sconn, gw)));
}

// Its own budget let it be read again: requests were freed or replies
// written, on any thread.
void conn_own_check(kiv_rpc_sconn* c) {
    if (c->own_paused.load() && conn_own_ready(c) && c->own_paused.exchange(false)) {
        kiv_rpc_sconn_ref(c);
        conn_wake(c);
    }
}

void stash_release(kiv_rpc_sconn* c) {
    if (c->stash) {
        free(c->stash);
        c->stash = nullptr;
        if (c->budget) c->budget->stashes.fetch_sub(1);
        budget_sub(c->budget, RPC_POOL_LOOSE, c->stash_cost);
        c->stash_cost = 0;
    }
    c->rxbuf = nullptr;
    c->rpos = c->wpos = 0;
}

// The end of a parse: bytes left in the loop's scratch buffer move to a
// stash of the connection's own, counted against its budgets.
void stash_keep(kiv_rpc_sconn* c) {
    if (c->rpos >= c->wpos) {
        stash_release(c);
        return;
    }
    if (c->rxbuf == c->stash) return;
    uint32_t n = c->wpos - c->rpos;
    auto* p = static_cast<uint8_t*>(malloc(n));
    if (!p) kiv_fatal("allocation failed: rpc receive stash at %s (%u bytes)", KIV_POS, n);
    memcpy(p, c->rxbuf + c->rpos, n);
    c->stash = p;
    c->stash_cost = uint64_t(n) + kAllocOverhead;
    if (c->budget) c->budget->stashes.fetch_add(1);
    budget_add(c->budget, RPC_POOL_LOOSE, c->stash_cost);
    c->rxbuf = p;
    c->rpos = 0;
    c->wpos = n;
}

// The begun frame is taken or gone: if its steps took the limit past its
// size, another frame's may now.
void rx_end(kiv_rpc_sconn* c) {
    if (rpc_gate_holds_begun(&c->gw)) rpc_gate_end_frame(&c->budget->gate, &c->gw);
}

void rx_release(kiv_rpc_sconn* c) {
    rx_end(c);
    kiv_free_msg(c->rx);
    c->rx = nullptr;
    for (uint8_t pool = 0; pool < RPC_POOL_LOOSE; pool++) {
        budget_sub(c->budget, pool, c->rx_held[pool]);
        c->rx_held[pool] = 0;
    }
    c->rx_cost = 0;
}

void conn_close_run(rpc_event* ev) {
    auto* c = static_cast<kiv_rpc_sconn*>(ev->obj);
    kiv_rpc_server* s = c->srv;
    if (s->ops.on_close) s->ops.on_close(c, s->arg);
    kiv_rpc_sconn_unref(c);
}

void conn_close_release(rpc_event* ev) { kiv_rpc_sconn_unref(static_cast<kiv_rpc_sconn*>(ev->obj)); }

// Frees queued replies, giving back what each was charged.
void txq_free(kiv_rpc_budget* b, rpc_sendq* q) {
    while (rpc_msg* m = q->pop_front()) rpc_server_reply_gone(b, m);
}

void conn_drop(kiv_rpc_sconn* c) {
    if (c->dropped) return;
    c->dropped = true;
    kiv_rpc_server* s = c->srv;
    RPC_LOG(7, "rpc: server connection %llu from %s closed", (unsigned long long)c->id, rpc_addr_text(&c->peer).s);
    if (c->watch) {
        kiv_fd_watch_del(c->watch);
        c->watch = nullptr;
    }
    if (s->rp && !kiv_process_terminated(s->rp->p)) {
        del_timer_sync(&c->resume);
        del_timer_sync(&c->frame_timer);
        del_timer_sync(&c->stall_timer);
    }
    if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
    }
    conn_set_paused(c, false);
    if (c->budget) c->budget->conns.fetch_sub(1);
    s->conns.remove(c);
    // Its close is told before those its room lets in are served.
    kiv_rpc_sconn_ref(c);
    if (s->rp) {
        c->close_ev.obj = c;
        c->close_ev.run = conn_close_run;
        c->close_ev.release = conn_close_release;
        rp_push(s->rp, &c->close_ev);
    } else {
        kiv_rpc_sconn_unref(c);
    }
    if (c->budget) rpc_gate_cancel(&c->budget->gate, &c->gw);
    txq_free(c->budget, &c->txq);
    c->tx_bytes = 0;
    c->tx_cost = 0;
    c->tx_off = 0;
    rx_release(c);
    stash_release(c);
    kiv_rpc_sconn_unref(c);
}

// A frame's header has come: its peer is judged by what it sends of the
// rest, whether the frame reads or waits at the gate.
bool conn_begun(const kiv_rpc_sconn* c) { return c->rx || c->have == 24; }

// Looks at how far the peer's stream has come (read, or queued in its
// socket) and what its begun frame lacks: the input clock moves if the peer
// added what it must.
void conn_input_look(kiv_rpc_sconn* c, uint64_t now_us, uint64_t* queued, uint64_t* missing) {
    int q = 0;
    if (ioctl(c->fd, FIONREAD, &q) != 0 || q < 0) q = 0;
    const uint64_t len = rpc_le32(c->hdr);
    const uint64_t have = uint64_t(c->rx ? c->rx_off : 24) + (c->wpos - c->rpos) + uint64_t(q);
    *queued = uint64_t(q);
    *missing = len > have ? len - have : 0;
    rpc_admit_look(&c->inclock, c->in_total + uint64_t(q), *missing, now_us);
}

// Replies the socket did not take, or a begun frame: the stall clock runs
// while they wait. A begun frame that waits at the gate is read by nothing
// else: its socket is looked at every fortieth of the time-out from then on
// (250 ms), which also tells a frame that waits to begin, first seen in
// part, once all of it has come.
void conn_watch_stall(kiv_rpc_sconn* c) {
    if (c->dropped || (c->txq.empty() && !conn_begun(c)) || !c->budget) return;
    uint32_t ms = c->budget->stall_ms.load();
    if (ms == 0) return;
    const uint32_t due_ms = c->paused && conn_begun(c) ? ms / 40 + 1 : ms;
    const uint64_t due_us = get_abs_time_us() + uint64_t(due_ms) * 1000;
    if (!timer_pending(&c->stall_timer) || c->stall_timer.expires_us > due_us) mod_timer(&c->stall_timer, due_ms);
}

void conn_stall_expired(void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    rpc_proc* rp = c->srv->rp;
    rp_enter(rp);
    kiv_rpc_sconn_ref(c);
    const bool replies = !c->txq.empty(), begun = conn_begun(c);
    if (!c->dropped && (replies || begun)) {
        kiv_rpc_budget* b = c->budget;
        const uint64_t now = get_abs_time_us();
        const uint32_t limit_ms = b->stall_ms.load();
        const uint64_t out_ms = replies ? (now - c->moved_us) / 1000 : 0;
        const uint64_t out_left_ms = !replies ? UINT64_MAX : out_ms >= limit_ms ? 0 : limit_ms - out_ms;
        uint64_t in_left_ms = UINT64_MAX;
        if (begun) {
            uint64_t queued, missing;
            conn_input_look(c, now, &queued, &missing);
            if (!missing && c->paused && c->gw.partial && !c->gw.ends && rpc_gate_is_waiting(&c->gw)) {
                // All of it came while it waited to begin, or for a step: it
                // asks again as a frame whole in hand, which waits on no
                // begun frame.
                rpc_gate_cancel(&b->gate, &c->gw);
                conn_look_again(c);
                kiv_rpc_sconn_unref(c);
                rp_leave(rp);
                return;
            }
            const uint64_t us =
                rpc_admit_stall_in(&c->inclock, now, uint64_t(limit_ms) * 1000, missing, queued, c->sock_full_at);
            in_left_ms = us == UINT64_MAX ? us : (us + 999) / 1000;
        }
        const uint64_t left_ms = std::min(out_left_ms, in_left_ms);
        if (limit_ms == 0) {
            // Stalls were forgiven since the timer was armed.
        } else if (left_ms > 0) {
            // Its peer is judged within 1.025 time-outs of its last move.
            const uint64_t look_ms = !begun ? left_ms : c->paused ? limit_ms / 40 + 1 : limit_ms / 4 + 1;
            mod_timer(&c->stall_timer, uint32_t(std::min(left_ms, std::max<uint64_t>(look_ms, 1))));
        } else if (rpc_gate_waiting_besides(&b->gate, &c->gate_waits) > 0) {
            // Others than itself: a stuck connection's own waits are no reason.
            const bool out = out_left_ms == 0;
            const uint64_t still_ms = out ? out_ms : (now - c->inclock.at_us) / 1000;
            kiv_log(1, "rpc: closing server connection %llu from %s: %s not moved for %llu ms while others wait for room",
                    (unsigned long long)c->id, rpc_addr_text(&c->peer).s,
                    out ? "its replies have" : "a frame it began has", (unsigned long long)still_ms);
            b->stall_closes.fetch_add(1);
            conn_drop(c);
        } else {
            mod_timer(&c->stall_timer, kStallRecheckMs);
        }
    }
    kiv_rpc_sconn_unref(c);
    rp_leave(rp);
}

// A drain or a drop ends the connection as conn_drop does, but its socket
// lingers with what it still queued, so that its peer reads every reply
// handed over before, then the end of the stream.
void conn_close_gently(kiv_rpc_sconn* c) {
    kiv_rpc_server* s = c->srv;
    if (!c->dropped && c->fd >= 0 && s->rp && !kiv_process_terminated(s->rp->p)) {
        if (c->watch) {
            kiv_fd_watch_del(c->watch);
            c->watch = nullptr;
        }
        if (c->budget) c->budget->refs.fetch_add(1, std::memory_order_relaxed);
        rpc_linger_start(s->rp->p, &s->lingers, c->fd, &c->txq, c->tx_off, c->budget);
        c->fd = -1;
        c->tx_bytes = 0;
        c->tx_cost = 0;  // the lingering socket gives it back as it writes
        c->tx_off = 0;
    }
    conn_drop(c);
}

void conn_flush(kiv_rpc_sconn* c) {
    while (!c->txq.empty() && c->fd >= 0) {
        iovec iov[RPC_MAX_IOV];
        size_t bytes = 0;
        int n = rpc_gather_iov(c->txq.head, c->tx_off, iov, &bytes);
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(n);
        ssize_t w = sendmsg(c->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            RPC_LOG(4, "rpc: server connection %llu from %s: %s", (unsigned long long)c->id,
                    rpc_addr_text(&c->peer).s, strerror(errno));
            conn_drop(c);
            return;
        }
        size_t left = size_t(w);
        while (left > 0) {
            rpc_msg* h = c->txq.head;
            uint64_t rem = h->total_len - c->tx_off;
            if (left < rem) {
                c->tx_off += left;
                break;
            }
            left -= size_t(rem);
            c->txq.pop_front();
            c->tx_off = 0;
            c->tx_bytes -= h->total_len;
            c->tx_cost -= msg_cost(h);
            c->replied = true;
            RPC_LOG(7, "rpc: sent frame type %u xid %llu len %u to %s", rpc_le32(h->buf + 4),
                    (unsigned long long)rpc_le64(h->buf + 16), h->total_len, rpc_addr_text(&c->peer).s);
            rpc_server_reply_gone(c->budget, h);
        }
        if (w > 0) c->moved_us = get_abs_time_us();
        if (size_t(w) < bytes) break;
    }
    conn_watch_stall(c);
    conn_own_check(c);
    conn_set_mask(c);
}

// A whole request has arrived: hand it over. False if the connection went.
bool conn_dispatch(kiv_rpc_sconn* c) {
    rpc_msg* m = c->rx;
    rx_end(c);
    c->rx = nullptr;
    c->have = 0;
    RPC_LOG(7, "rpc: received frame type %u xid %llu len %u from %s", rpc_le32(m->buf + 4),
            (unsigned long long)rpc_le64(m->buf + 16), m->total_len, rpc_addr_text(&c->peer).s);
    kiv_rpc_server* s = c->srv;
    // In flight until the server frees it, whatever thread does that.
    kiv_rpc_sconn_ref(c);
    m->origin = c;
    // Counted since its header came, now as a request in flight; its
    // reply inherits the pool that holds the most of it.
    static_assert(RPC_POOL_LOOSE == sizeof(m->origin_held) / sizeof(m->origin_held[0]));
    m->origin_cost = uint32_t(c->rx_cost);
    m->pool = RPC_POOL_LIMIT;
    for (uint8_t pool = 0; pool < RPC_POOL_LOOSE; pool++) {
        m->origin_held[pool] = uint32_t(c->rx_held[pool]);
        if (c->rx_held[pool] > c->rx_held[m->pool]) m->pool = pool;
        c->rx_held[pool] = 0;
    }
    c->rx_cost = 0;
    c->inflight.fetch_add(1);
    c->inflight_bytes.fetch_add(m->origin_cost);
    c->frames++;
    s->ops.on_request(c, m, s->arg);
    if (c->dropped) return false;
    conn_set_mask(c);
    // A drain asked for by the handler: the frames behind this one were
    // discarded and are not taken.
    return !c->draining;
}

// Nothing more is read: what was read and not yet taken (frames in rxbuf,
// a frame begun or waiting for room) is discarded. The connection closes
// once the requests already taken are answered and their replies written.
void conn_start_drain(kiv_rpc_sconn* c) {
    c->draining = true;
    if (c->budget) rpc_gate_cancel(&c->budget->gate, &c->gw);
    c->own_paused = false;
    stash_release(c);
    c->have = 0;
    rx_release(c);
    conn_set_paused(c, false);
}

// A whole header. False (the connection drains) for a frame no request can
// be: the requests before it were taken, and their replies still go out,
// however TCP split the bytes.
bool conn_header_ok(kiv_rpc_sconn* c) {
    kiv_rpc_server* s = c->srv;
    uint32_t len = rpc_le32(c->hdr);
    uint32_t type = rpc_le32(c->hdr + 4);
    if (len >= 24 && len <= s->max_msg && !(type & 1)) return true;
    kiv_log(1, "rpc: closing server connection %llu from %s: bad frame (length %u, type %u, limit %u)",
            (unsigned long long)c->id, rpc_addr_text(&c->peer).s, len, type, s->max_msg);
    conn_start_drain(c);
    return false;
}

// What the frame of the whole header holds once whole: its length, or the
// largest reply it can get if that is more.
uint64_t conn_frame_cost(const kiv_rpc_sconn* c) {
    const kiv_rpc_server* s = c->srv;
    uint32_t charge = s->charge_of ? std::min(s->charge, s->charge_of(rpc_le32(c->hdr + 4))) : s->charge;
    return KIV_RPC_MSG_OVERHEAD + uint64_t(std::max(rpc_le32(c->hdr), charge));
}

// What has come of the frame of the whole header: read, left in rxbuf (its
// bytes follow the header or what the frame holds), or in the socket.
uint32_t conn_arrived(const kiv_rpc_sconn* c) {
    const uint32_t len = rpc_le32(c->hdr);
    uint64_t n = uint64_t(c->rx ? c->rx_off : 24) + (c->wpos - c->rpos);
    int queued = 0;
    if (n < len && ioctl(c->fd, FIONREAD, &queued) == 0 && queued > 0) n += uint64_t(queued);
    return uint32_t(std::min<uint64_t>(n, len));
}

// Room for the frame's next step: charged now (true, `*pool` the pool), or
// the connection waits for it, unread.
bool conn_ask(kiv_rpc_sconn* c, const rpc_admit_ask& a, uint8_t* pool) {
    *pool = RPC_POOL_LIMIT;
    if (!c->rx && conn_over_own(c)) {
        conn_set_paused(c, true);
        c->own_paused = true;
        conn_own_check(c);  // a request freed meanwhile would not have seen the pause
        return false;
    }
    if (!c->budget) return true;
    if (!c->txq.empty() && rpc_gate_has_waiters(&c->budget->gate)) {
        // Replies gathered in this callback would make it wait as one whose
        // replies do not move: they go now, and it asks as what it is.
        conn_flush(c);
        if (c->dropped) return false;
    }
    c->gw.counts = c->txq.empty();
    c->gw.reads = conn_reads(c);
    const uint64_t cost = c->ask_charge - c->rx_cost, whole = conn_frame_cost(c);
    // A begun frame's next step is no new frame: it comes first.
    const uint8_t cls = c->rx ? uint8_t(RPC_CLASS_STEP) : conn_class(c, conn_load(c), whole);
    c->gw.partial = a.partial;
    c->gw.commit = a.commit;
    c->gw.ends = a.ends;
    c->gw.frame = whole;
    if (rpc_gate_ask(&c->budget->gate, &c->gw, cost, cls, srv_quantum(c->srv), pool)) return true;
    conn_set_paused(c, true);
    return false;
}

// The room asked for was charged to `pool`: the frame begins, or its
// buffer grows to it.
void conn_take_room(kiv_rpc_sconn* c, uint8_t pool) {
    c->rx_held[pool] += c->ask_charge - c->rx_cost;
    c->rx_cost = c->ask_charge;
    const uint32_t room = c->ask_room;
    if (c->rx && room == c->rx->kept_len) return;
    rpc_msg* m = rpc_msg_alloc(room, false);
    if (!m) kiv_fatal("allocation failed: rpc request at %s (%u bytes)", KIV_POS, room);
    if (c->rx) {
        memcpy(m->buf, c->rx->buf, c->rx_off);
        kiv_free_msg(c->rx);
    } else {
        memcpy(m->buf, c->hdr, 24);
        c->rx_off = 24;
    }
    c->rx = m;
}

enum conn_step_result { kStepGone, kStepOn, kStepWait };

// The frame of a whole header, or a begun frame whose room is filled,
// takes its next step: room for what has come of it and a step ahead,
// the rest of its charge (the room of its reply) once it is whole, and
// then it goes. A frame whose room is filled and of which nothing more
// has come waits for its socket to say more came (kStepWait, unpaused).
conn_step_result conn_step(kiv_rpc_sconn* c) {
    rpc_admit_frame f;
    f.len = rpc_le32(c->hdr);
    f.whole = conn_frame_cost(c);
    f.overhead = KIV_RPC_MSG_OVERHEAD;
    f.begun = c->rx;
    f.read = c->rx ? c->rx_off : 24;
    f.held = c->rx ? c->rx->kept_len : 0;
    f.charged = c->rx_cost;
    rpc_admit_ask a;
    switch (rpc_admit_next(f, f.begun && f.read == f.len ? f.len : conn_arrived(c), &a)) {
        case RPC_ADMIT_TAKE:
            return conn_dispatch(c) ? kStepOn : kStepGone;
        case RPC_ADMIT_WAIT:
            return kStepWait;
        case RPC_ADMIT_ASK:
            break;
    }
    c->ask_room = a.room;
    c->ask_charge = a.charge;
    uint8_t pool;
    if (!conn_ask(c, a, &pool)) return c->dropped ? kStepGone : kStepWait;
    conn_take_room(c, pool);
    return kStepOn;
}

// Takes the frames of what rxbuf holds, until it is empty or the connection
// waits for room (the rest waits in the stash). A frame is allocated only
// once the gate let it in: others may have filled the shared budget since
// this connection's last frame. False if the connection went or drains.
bool conn_parse(kiv_rpc_sconn* c) {
    while (!c->paused) {
        if (!c->rx && c->have == 0 && c->frames >= c->turn_end && c->rpos < c->wpos) {
            // The turn on the loop is over: the rest waits in the stash,
            // taken up once the loop has been round.
            mod_timer(&c->resume, 0);
            break;
        }
        if ((!c->rx && c->have == 24) || (c->rx && c->rx_off == c->rx->kept_len)) {
            conn_step_result r = conn_step(c);
            if (r == kStepGone) return false;
            if (r == kStepWait) break;
            if (c->draining) return false;
            continue;
        }
        if (c->rpos >= c->wpos) break;
        const uint8_t* p = c->rxbuf + c->rpos;
        uint32_t avail = c->wpos - c->rpos;
        if (!c->rx) {
            uint32_t k = std::min(24 - c->have, avail);
            memcpy(c->hdr + c->have, p, k);
            c->have += k;
            c->rpos += k;
            if (c->have == 24 && !conn_header_ok(c)) return false;
            continue;
        }
        uint32_t k = std::min(avail, c->rx->kept_len - c->rx_off);
        memcpy(c->rx->buf + c->rx_off, p, k);
        c->rx_off += k;
        c->rpos += k;
    }
    stash_keep(c);
    return !c->dropped && !c->draining;
}

// Reads no further than the frame at hand while others wait for room or
// hold bytes read behind a frame: bytes read past it would be held,
// counted, until the gate lets it in, and such stashes would add up.
bool conn_lean(const kiv_rpc_sconn* c) {
    const kiv_rpc_budget* b = c->budget;
    return conn_over_own(c) || (b && (rpc_gate_has_waiters(&b->gate) || b->stashes.load() != 0));
}

// Its socket is drained between frames: nothing more to bring for now, so
// a turn at the gate ends (one it had would let it pass waiters later,
// when it comes back).
void conn_went_idle(kiv_rpc_sconn* c) {
    if (c->budget && !c->rx && c->have == 0 && !c->paused && c->rpos >= c->wpos) rpc_gate_end_turn(&c->gw);
}

void conn_read(kiv_rpc_sconn* c) {
    c->turn_end = c->frames + kFramesPerTurn;
    if (c->draining || !conn_parse(c)) return;
    for (int round = 0; round < kMaxRounds && !c->paused && !c->stash; round++) {
        KIV_BUG_ON(t_scratch.busy || c->stash);
        const uint32_t rest = c->rx ? c->rx->kept_len - c->rx_off : 0;
        if (c->rx && rest == 0) {
            // Its room is filled and nothing more had come when it looked:
            // a peek tells a byte come since (its next step) from the end.
            char b;
            ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                if (!conn_parse(c)) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0)
                RPC_LOG(4, "rpc: server connection %llu from %s: %s", (unsigned long long)c->id,
                        rpc_addr_text(&c->peer).s, strerror(errno));
            conn_drop(c);
            return;
        }
        // Reading past the frame's room would read its own bytes ahead of
        // their charge; while others wait, past the frame at all.
        const bool lean = conn_lean(c) || (c->rx && c->rx->kept_len < rpc_le32(c->hdr));
        t_scratch.busy = true;
        c->rxbuf = scratch_buf();
        c->rpos = c->wpos = 0;
        ssize_t n;
        size_t asked;
        uint32_t direct = 0;
        if (c->rx && rest >= kDirectMin) {
            iovec iov[2] = {{c->rx->buf + c->rx_off, rest}, {c->rxbuf, kRxBuf}};
            asked = size_t(rest) + (lean ? 0 : kRxBuf);
            n = readv(c->fd, iov, lean ? 1 : 2);
            if (n > 0) direct = uint32_t(std::min<size_t>(size_t(n), rest));
        } else {
            asked = !lean ? kRxBuf : c->rx ? rest : 24 - c->have;
            n = read(c->fd, c->rxbuf, asked);
        }
        if (n <= 0) {
            t_scratch.busy = false;
            c->rxbuf = nullptr;
        }
        if (n == 0) {
            conn_drop(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return conn_went_idle(c);
            RPC_LOG(4, "rpc: server connection %llu from %s: %s", (unsigned long long)c->id,
                    rpc_addr_text(&c->peer).s, strerror(errno));
            conn_drop(c);
            return;
        }
        c->in_total += uint64_t(n);
        c->rpos = 0;
        c->wpos = uint32_t(size_t(n) - direct);
        c->rx_off += direct;
        const bool live = conn_parse(c);
        t_scratch.busy = false;
        if (!live) return;
        // Not while frames are left in rxbuf: the next round reads over them.
        if (c->tx_bytes >= kEarlyFlushBytes && c->rpos == c->wpos) {
            conn_flush(c);
            if (c->dropped) return;
        }
        if (size_t(n) < asked) return conn_went_idle(c);
        if (c->frames >= c->turn_end) return;
    }
}

// A closing connection goes once nothing is in flight or queued.
void conn_finish_drain(kiv_rpc_sconn* c) {
    if (c->draining && !c->dropped && c->inflight.load() == 0 && c->txq.empty()) conn_close_gently(c);
}

void conn_flush_run(rpc_event* ev) {
    auto* c = static_cast<kiv_rpc_sconn*>(ev->obj);
    if (!c->dropped && !c->txq.empty()) conn_flush(c);
    if (!c->dropped) conn_finish_drain(c);
    kiv_rpc_sconn_unref(c);
}

void conn_flush_release(rpc_event* ev) { kiv_rpc_sconn_unref(static_cast<kiv_rpc_sconn*>(ev->obj)); }

bool conn_mid_frame(const kiv_rpc_sconn* c) {
    return (c->have > 0 || c->rx) && !c->paused && !c->draining && !c->dropped;
}

// Arms the frame deadline while a frame is begun and being read, afresh
// when a whole frame came since it was armed; disarms it otherwise. A
// paused connection reads nothing, so its peer is not held to it.
void conn_watch_frame(kiv_rpc_sconn* c) {
    if (c->dropped || c->srv->frame_ms == 0) return;
    if (!conn_mid_frame(c)) {
        if (timer_pending(&c->frame_timer)) del_timer_sync(&c->frame_timer);
        return;
    }
    if (timer_pending(&c->frame_timer) && c->frames == c->frames_at_arm) return;
    c->frames_at_arm = c->frames;
    mod_timer(&c->frame_timer, c->srv->frame_ms);
}

void conn_frame_expired(void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    rpc_proc* rp = c->srv->rp;
    rp_enter(rp);
    kiv_rpc_sconn_ref(c);
    if (conn_mid_frame(c)) {
        kiv_log(1, "rpc: closing server connection %llu from %s: a frame begun %u ms ago is still not whole",
                (unsigned long long)c->id, rpc_addr_text(&c->peer).s, c->srv->frame_ms);
        conn_drop(c);
    }
    kiv_rpc_sconn_unref(c);
    rp_leave(rp);
}

// The input clock runs while a frame is begun and moves as its peer sends.
void conn_mark_input(kiv_rpc_sconn* c) {
    if (!conn_begun(c)) return rpc_admit_stop(&c->inclock);
    if (!c->budget) return;
    uint64_t queued, missing;
    conn_input_look(c, get_abs_time_us(), &queued, &missing);
    conn_watch_stall(c);
}

// Ends a read callback: replies written, deadlines and drain looked at.
void conn_after_read(kiv_rpc_sconn* c) {
    c->reading = false;
    if (!c->dropped && !c->txq.empty()) conn_flush(c);
    if (!c->dropped) conn_set_mask(c);
    if (!c->dropped) conn_watch_frame(c);
    if (!c->dropped) conn_mark_input(c);
    if (!c->dropped) conn_finish_drain(c);
}

void conn_io(kiv_fd_watch*, uint32_t revents, void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    rpc_proc* rp = c->srv->rp;
    rp_enter(rp);
    kiv_rpc_sconn_ref(c);
    if ((revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (c->paused || c->draining)) {
        // Not reading, so nothing else would notice that the peer is gone.
        // A peer's end of sending counts as its close, as the EOF of a
        // read does.
        conn_drop(c);
    } else if (!c->paused && (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        c->reading = true;
        conn_read(c);
        conn_after_read(c);
    } else if (!c->dropped && !c->txq.empty() && (revents & EPOLLOUT)) {
        conn_flush(c);
    }
    if (!c->dropped) conn_finish_drain(c);
    kiv_rpc_sconn_unref(c);
    rp_leave(rp);
}

// Woken by the gate, by its own budget, or once the loop has been round:
// brings the frame let in, then what it has read and what its socket holds.
void conn_look_again(kiv_rpc_sconn* c) {
    if (c->draining) {
        conn_finish_drain(c);
        return;
    }
    uint8_t pool = RPC_POOL_LIMIT;
    bool granted = c->budget && rpc_gate_take_grant(&c->budget->gate, &c->gw, &pool);
    if (!granted && (c->own_paused.load() || rpc_gate_is_waiting(&c->gw))) return;
    conn_set_paused(c, false);
    c->reading = true;
    c->turn_end = c->frames + kFramesPerTurn;
    if (granted) conn_take_room(c, pool);
    conn_read(c);
    conn_after_read(c);
}

void conn_resume_run(void* arg) {
    auto* c = static_cast<kiv_rpc_sconn*>(arg);
    rpc_proc* rp = c->srv->rp;
    rp_enter(rp);
    kiv_rpc_sconn_ref(c);
    if (!c->dropped) conn_look_again(c);
    kiv_rpc_sconn_unref(c);
    rp_leave(rp);
}

// A peer whose frame waits at the gate is judged by what waits in its
// socket: the socket is made to hold a largest frame and more, where the
// system allows, so that a peer that stopped short shows as such and one
// the server does not read does not. Past about a third of what it may
// hold, a socket may be full (a real network's segments take more room than
// their bytes), and its peer is not judged.
void conn_size_socket(kiv_rpc_sconn* c) {
    const int want = int(std::min<uint64_t>(INT32_MAX / 2, uint64_t(c->srv->max_msg) + 64 * 1024));
    int cap = 0;
    socklen_t sl = sizeof cap;
    if (getsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &cap, &sl) == 0 && cap < want) {
        setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
        sl = sizeof cap;
        if (getsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &cap, &sl) != 0) cap = 0;
    }
    c->sock_full_at = uint64_t(std::max(cap, 0)) / 3;
}

// Serves connected socket `fd` (taken) as one of `s`'s connections. Loop
// context of `s`'s process.
void srv_add_conn(kiv_rpc_server* s, int fd, const kiv_netaddr& peer) {
    rpc_proc* rp = s->rp;
    auto* c = new kiv_rpc_sconn();
    c->srv = s;
    c->id = g_conn_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    c->peer = peer;
    c->fd = fd;
    c->wmask = EPOLLIN;
    c->flush_ev.obj = c;
    c->flush_ev.run = conn_flush_run;
    c->flush_ev.release = conn_flush_release;
    c->wake_ev.obj = c;
    c->wake_ev.run = conn_wake_ev_run;
    c->wake_ev.release = conn_wake_ev_release;
    c->gw.on_grant = conn_gate_granted;
    c->gw.wake = conn_gate_wake;
    c->gw.owner_waits = &c->gate_waits;
    init_timer(rp->p, &c->resume, conn_resume_run, c);
    init_timer(rp->p, &c->frame_timer, conn_frame_expired, c);
    init_timer(rp->p, &c->stall_timer, conn_stall_expired, c);
    if (s->budget) {
        s->budget->refs.fetch_add(1, std::memory_order_relaxed);
        s->budget->conns.fetch_add(1);
        c->budget = s->budget;
    }
    if (s->budget) conn_size_socket(c);
    c->watch = kiv_fd_watch_add(rp->p, fd, EPOLLIN, conn_io, c);
    s->refs++;
    if (!c->watch) {
        kiv_log(1, "rpc: cannot watch a connection on %s: %s", rpc_addr_text(&s->addr).s, strerror(errno));
        close(fd);
        c->fd = -1;
        c->dropped = true;
        kiv_rpc_sconn_unref(c);
        return;
    }
    s->conns.push_back(c);
    RPC_LOG(7, "rpc: server connection %llu from %s on %s", (unsigned long long)c->id, rpc_addr_text(&c->peer).s,
            rpc_addr_text(&s->addr).s);
    if (s->ops.on_accept) s->ops.on_accept(c, s->arg);
}

}  // namespace

void rpc_srv_add_conn(kiv_rpc_server* s, int fd, const kiv_netaddr& peer) { srv_add_conn(s, fd, peer); }
void rpc_conn_drop(kiv_rpc_sconn* c) { conn_drop(c); }
void rpc_srv_unref(kiv_rpc_server* s) { srv_unref(s); }

kiv_msg* kiv_rpc_alloc_reply(const kiv_msg* req, uint32_t len) {
    if (len < 24 || !req || req->kept_len < 24) return nullptr;
    kiv_msg* m = kiv_rpc_alloc_output_msg(len);
    if (!m) return nullptr;
    rpc_put_le32(m->buf, len);
    rpc_put_le32(m->buf + 4, rpc_le32(req->buf + 4) + 1);
    memcpy(m->buf + 8, req->buf + 8, 16);
    // Held in the room its request was let in by.
    rpc_msg_of(m)->pool = rpc_msg_of(const_cast<kiv_msg*>(req))->pool;
    return m;
}

namespace {

// Queues `m` for `c`, counted in its pool from now on; `reserved` bytes set
// aside for it before are given back once it is.
int conn_reply(kiv_rpc_sconn* c, rpc_msg* m, uint64_t reserved) {
    KIV_BUG_ON(!m || m->magic != RPC_MSG_MAGIC);
    KIV_BUG_ON(rpc_msg_state(m) != MS_IDLE);
    if (c->dropped || m->total_len == 0) {
        budget_sub(c->budget, m->pool, reserved);
        kiv_free_msg(m);
        return c->dropped ? -ENOTCONN : 0;
    }
    uint32_t len = 0;
    void* p = m->get_chunk(m, 0, &len);
    if (p && len >= 4) rpc_put_le32(p, m->total_len);
    rpc_msg_set_state(m, MS_QUEUED);
    if (c->txq.empty()) c->moved_us = get_abs_time_us();
    c->txq.push_back(m);
    c->tx_bytes += m->total_len;
    uint64_t cost = msg_cost(m);
    c->tx_cost += cost;
    budget_add(c->budget, m->pool, cost);
    budget_sub(c->budget, m->pool, reserved);
    // Its read callback or a queued flush writes it.
    if (conn_flush_due(c)) return 0;
    if (c->txq.head == m) {
        rpc_proc* rp = c->srv->rp;
        if (rp && rp->depth > 0) {
            // The loop is gathering replies (a runtime callback or a reply
            // batch): this connection is written once, when it ends.
            kiv_rpc_sconn_ref(c);
            rp_push(rp, &c->flush_ev);
            return 0;
        }
        conn_flush(c);
        if (c->dropped) return -ENOTCONN;
    }
    conn_set_mask(c);
    return 0;
}

void late_unref(kiv_rpc_late* l) {
    if (l->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    kiv_rpc_sconn_unref(l->c);
    delete l;
}

// Takes the room the gate set aside for it, or leaves the gate's FIFO.
void late_settle(kiv_rpc_late* l) {
    kiv_rpc_budget* b = l->c->budget;
    if (!b) return;
    uint8_t pool;
    if (rpc_gate_take_grant(&b->gate, &l->gw, &pool)) {
        l->reserved = l->gw.cost;
        l->pool = pool;
    } else {
        rpc_gate_cancel(&b->gate, &l->gw);
    }
}

void late_ready(kiv_rpc_late* l) {
    if (l->cancelled) return;
    late_settle(l);
    l->ready(l->arg);
}

void late_run(void* arg) {
    auto* l = static_cast<kiv_rpc_late*>(arg);
    rpc_proc* rp = l->c->srv->rp;
    rp_enter(rp);
    late_ready(l);
    late_unref(l);
    rp_leave(rp);
}

void late_dropped(void* arg) { late_unref(static_cast<kiv_rpc_late*>(arg)); }

void late_ev_run(rpc_event* ev) {
    auto* l = static_cast<kiv_rpc_late*>(ev->obj);
    late_ready(l);
    late_unref(l);
}

void late_ev_release(rpc_event* ev) { late_dropped(ev->obj); }

kiv_rpc_late* late_of(rpc_gate_waiter* w) {
    return reinterpret_cast<kiv_rpc_late*>(reinterpret_cast<char*>(w) - offsetof(kiv_rpc_late, gw));
}

void late_granted(rpc_gate_waiter* w) { late_of(w)->refs.fetch_add(1, std::memory_order_relaxed); }

void late_wake(rpc_gate_waiter* w) {
    kiv_rpc_late* l = late_of(w);
    post_to_loop(l->c->srv->rp, &l->ev, &l->job, late_run, late_dropped, l);
}

}  // namespace

int kiv_rpc_reply(kiv_rpc_sconn* c, kiv_msg* reply) {
    conn_of(c);
    rpc_msg* m = rpc_msg_of(reply);
    KIV_BUG_ON(!m || m->magic != RPC_MSG_MAGIC);
    rpc_guard g(c->srv->rp);
    return conn_reply(c, m, 0);
}

kiv_rpc_late* kiv_rpc_late_ask(kiv_rpc_sconn* c, uint32_t bytes, void (*ready)(void* arg), void* arg) {
    conn_of(c);
    rpc_guard g(c->srv->rp);
    auto* l = new (std::nothrow) kiv_rpc_late();
    if (!l) return nullptr;
    kiv_rpc_sconn_ref(c);
    l->c = c;
    l->ready = ready;
    l->arg = arg;
    l->ev.obj = l;
    l->ev.run = late_ev_run;
    l->ev.release = late_ev_release;
    l->gw.on_grant = late_granted;
    l->gw.wake = late_wake;
    l->gw.counts = c->txq.empty();
    l->gw.owner_waits = &c->gate_waits;
    l->gw.reads = conn_reads(c);
    uint64_t cost = KIV_RPC_MSG_OVERHEAD + uint64_t(bytes);
    if (!c->dropped && c->budget) {
        if (!rpc_gate_ask(&c->budget->gate, &l->gw, cost, conn_class(c, conn_load(c), cost), cost, &l->pool)) return l;
        l->reserved = cost;
    }
    // Room at once (or nothing to wait for: the reply is then sent, or
    // refused): ready still runs later, never inside this call.
    late_granted(&l->gw);
    late_wake(&l->gw);
    return l;
}

int kiv_rpc_late_reply(kiv_rpc_late* l, kiv_msg* reply) {
    kiv_rpc_sconn* c = l->c;
    rpc_msg* m = rpc_msg_of(reply);
    KIV_BUG_ON(!m || m->magic != RPC_MSG_MAGIC);
    rpc_guard g(c->srv->rp);
    late_settle(l);
    l->cancelled = true;
    m->pool = l->pool;
    int r = conn_reply(c, m, l->reserved);
    late_unref(l);
    return r;
}

void kiv_rpc_late_cancel(kiv_rpc_late* l) {
    kiv_rpc_sconn* c = l->c;
    rpc_guard g(c->srv->rp);
    late_settle(l);
    l->cancelled = true;
    budget_sub(c->budget, l->pool, l->reserved);
    late_unref(l);
}

int kiv_rpc_reply_error(kiv_rpc_sconn* c, const kiv_msg* req, uint32_t code) {
    kiv_msg* m = kiv_rpc_alloc_output_msg(32);
    if (!m) return -ENOMEM;
    rpc_put_le32(m->buf, 32);
    rpc_put_le32(m->buf + 4, 1);
    memcpy(m->buf + 8, req->buf + 8, 16);
    rpc_put_le32(m->buf + 24, code);
    return kiv_rpc_reply(c, m);
}

void kiv_rpc_sconn_drop(kiv_rpc_sconn* c) {
    conn_of(c);
    rpc_guard g(c->srv->rp);
    // Replies gathered in a callback were handed over before the drop and
    // count as sent: losing them would make their clients repeat work that
    // was done (a repeated remove finds nothing).
    conn_flush(c);
    conn_close_gently(c);
}

void kiv_rpc_sconn_drain(kiv_rpc_sconn* c) {
    conn_of(c);
    rpc_guard g(c->srv->rp);
    if (c->dropped || c->draining) return;
    RPC_LOG(7, "rpc: draining server connection %llu from %s", (unsigned long long)c->id, rpc_addr_text(&c->peer).s);
    conn_start_drain(c);
    conn_finish_drain(c);
}

void kiv_rpc_sconn_ref(kiv_rpc_sconn* c) { conn_of(c)->refs.fetch_add(1, std::memory_order_relaxed); }

void kiv_rpc_sconn_unref(kiv_rpc_sconn* c) {
    conn_of(c);
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) conn_free(c);
}

int kiv_rpc_sconn_peer(kiv_rpc_sconn* c, kiv_netaddr* out) {
    *out = conn_of(c)->peer;
    return 0;
}

uint64_t kiv_rpc_sconn_id(const kiv_rpc_sconn* c) { return c->id; }



void kiv_rpc_batch_begin(kiv_process* p) {
    KIV_BUG_ON(!kiv_in_loop_context() || __kiv_thread_tls.process != p);
    rp_enter(rpc_proc_get(p));
}

void kiv_rpc_batch_end(kiv_process* p) {
    KIV_BUG_ON(!kiv_in_loop_context() || __kiv_thread_tls.process != p);
    rp_leave(rpc_proc_get(p));
}

// What kiv_rpc_reply counted for the reply: a lingering socket gives it back.
void rpc_server_reply_gone(kiv_rpc_budget* b, rpc_msg* m) {
    budget_sub(b, m->pool, msg_cost(m));
    rpc_msg_set_state(m, MS_IDLE);
    kiv_free_msg(m);
}


void rpc_server_request_freed(rpc_msg* m) {
    kiv_rpc_sconn* c = m->origin;
    m->origin = nullptr;
    c->inflight_bytes.fetch_sub(m->origin_cost);
    bool last = c->inflight.fetch_sub(1) == 1;
    for (uint8_t pool = 0; pool < RPC_POOL_LOOSE; pool++) budget_sub(c->budget, pool, m->origin_held[pool]);
    conn_own_check(c);
    if (last && c->draining.load()) {
        // Its loop closes it once the replies are written.
        kiv_rpc_sconn_ref(c);
        conn_wake(c);
    }
    kiv_rpc_sconn_unref(c);
}

kiv_rpc_budget* kiv_rpc_budget_create(uint64_t bytes) {
    auto* b = new (std::nothrow) kiv_rpc_budget();
    if (b) rpc_gate_init(&b->gate, bytes);
    return b;
}

void kiv_rpc_budget_set_stall_timeout(kiv_rpc_budget* b, uint32_t ms) { b->stall_ms = ms; }

void kiv_rpc_budget_get_stats(const kiv_rpc_budget* b, kiv_rpc_budget_stats* out) {
    out->held = b->gate.total.load();
    out->peak = b->gate.peak.load();
    out->conns = b->conns.load();
    out->paused = b->paused.load();
    out->waiting = rpc_gate_waiting(&b->gate);
    out->stall_closes = b->stall_closes.load();
}

uint64_t kiv_rpc_budget_bound(const kiv_rpc_budget* b, uint32_t loops, uint32_t largest) {
    // Past its check, a loop's read brings at most one frame more, the
    // reply it gets at once and what was read behind it.
    // One frame at a time takes the limit past its size, by at most its
    // cost, and the next only once that is given back.
    const uint64_t frame = uint64_t(largest) + KIV_RPC_MSG_OVERHEAD;
    const uint64_t per_loop = 2 * frame + kRxBuf + kAllocOverhead;
    const uint64_t* size = b->gate.size;
    return size[RPC_POOL_LIMIT] + frame + size[RPC_POOL_SLACK] + size[RPC_POOL_RESERVE] + uint64_t(loops) * per_loop;
}

void kiv_rpc_budget_put(kiv_rpc_budget* b) { budget_unref(b); }

uint64_t kiv_rpc_budget_held(const kiv_rpc_budget* b) { return b->gate.total.load(); }

uint64_t kiv_rpc_budget_peak(const kiv_rpc_budget* b) { return b->gate.peak.load(); }


