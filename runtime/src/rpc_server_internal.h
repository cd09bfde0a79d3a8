// RPC transport, server side: the records shared by the connection code
// (rpc_server.cpp) and the listeners (rpc_listen.cpp).
#pragma once

#include <atomic>

#include "kiv/rpc_server.h"
#include "rpc_admit.h"
#include "rpc_budget.h"
#include "rpc_internal.h"

constexpr uint32_t kSrvMagic = 0x73727672;
constexpr uint32_t kConnMagic = 0x73636f6e;
// A frame that has begun must be whole within this time, counted from its
// start (or from the last whole frame, or from reading being resumed): a
// peer that sends half a frame and then nothing would otherwise hold its
// connection and the frame's buffer for ever. Loopback peers send a frame
// in one go, so this only has to outlast a badly starved sender.
constexpr uint32_t kFrameTimeoutMs = 120000;
// A connection whose replies have not moved for the stall time-out, or
// whose begun frame's peer has not added the floor of bytes (rpc_admit.h)
// for as long, is closed, but only while another waits for room.
constexpr uint32_t kStallTimeoutMs = 10000;

// Bytes held for the connections of one or more servers, in the pools of
// its gate: requests in flight (at their charge), replies not yet written,
// bytes read behind a frame that waits.
struct kiv_rpc_budget {
    rpc_gate gate;
    std::atomic<uint32_t> stall_ms{kStallTimeoutMs};
    std::atomic<uint32_t> refs{1};
    std::atomic<uint32_t> conns{0};
    std::atomic<uint32_t> paused{0};
    std::atomic<uint64_t> stall_closes{0};
    // Connections holding bytes read behind a frame: while one does, the
    // others read a frame at a time, so that at most one a loop does.
    std::atomic<uint32_t> stashes{0};
};

struct kiv_rpc_sconn {
    uint32_t magic = kConnMagic;
    kiv_rpc_server* srv = nullptr;
    uint64_t id = 0;
    kiv_netaddr peer{};
    int fd = -1;
    kiv_fd_watch* watch = nullptr;
    uint32_t wmask = 0;
    std::atomic<uint32_t> refs{1};
    bool dropped = false;
    // Not read: it waits for room (the gate's, or its own), its peer's
    // next frame read up to its header.
    bool paused = false;
    bool counted_paused = false;
    bool reading = false;  // inside its own read callback: replies are written at its end
    // A bad frame arrived, or the server drains it: nothing more is read,
    // and the connection closes once the requests taken are answered and
    // their replies written. Read by the threads that free its requests.
    std::atomic<bool> draining{false};
    // Once a reply went out whole: the peer reads, and may use the
    // shared budget's reserve.
    bool replied = false;
    // Paused by its own budget, until its requests are freed or its
    // replies written, on whatever thread.
    std::atomic<bool> own_paused{false};
    std::atomic<uint32_t> inflight{0};
    std::atomic<uint64_t> inflight_bytes{0};
    kiv_rpc_budget* budget = nullptr;  // referenced; NULL: only its own budget
    rpc_gate_waiter gw;
    uint32_t gate_waits = 0;  // its own and its late answers', under the gate's lock
    // A grant or the end of an own pause, handed to its loop; holds a reference.
    std::atomic<bool> wake_pending{false};
    rpc_event wake_ev{};
    kiv_job wake_job{};
    // Takes up the rest of what it sent once the loop has been round.
    kiv_timer resume{};
    // Closes a connection whose replies have not moved while others wait.
    kiv_timer stall_timer{};
    uint64_t moved_us = 0;  // last write that took bytes, or when the queue filled
    // Ends a frame that is not finished in time; re-armed when a frame
    // was completed since it was armed.
    kiv_timer frame_timer{};
    uint64_t frames = 0;
    uint64_t frames_at_arm = 0;
    // How its peer's stream moves while a frame is begun (rpc_admit.h):
    // bytes read from its socket in all, and past how many queued in it
    // the socket may be full.
    rpc_admit_clock inclock{};
    uint64_t in_total = 0;
    uint64_t sock_full_at = 0;
    uint64_t turn_end = 0;  // `frames` at which the current turn ends

    uint8_t hdr[24] = {};
    uint32_t have = 0;
    rpc_msg* rx = nullptr;
    uint32_t rx_off = 0;
    // What the begun frame holds, in all and by pool: a step at a time
    // as its bytes come (its buffer, rx->kept_len, is that room), and its
    // reply room only once it is whole.
    uint64_t rx_cost = 0;
    uint64_t rx_held[RPC_POOL_LOOSE] = {};
    // The room and the charge the pending ask is for.
    uint32_t ask_room = 0;
    uint64_t ask_charge = 0;
    // Bytes read and not yet taken: the loop's scratch buffer while a read
    // callback parses them, the stash once they are left behind a pause.
    uint8_t* rxbuf = nullptr;
    uint32_t rpos = 0;
    uint32_t wpos = 0;
    uint8_t* stash = nullptr;
    uint64_t stash_cost = 0;

    rpc_sendq txq;
    uint64_t tx_off = 0;
    uint64_t tx_bytes = 0;  // wire bytes queued
    uint64_t tx_cost = 0;   // what the queued replies hold

    rpc_event close_ev{};
    // Queued write of replies sent outside the connection's own read
    // callback while the loop gathers replies; holds a reference.
    rpc_event flush_ev{};
    kiv_rpc_sconn* prev = nullptr;
    kiv_rpc_sconn* next = nullptr;
};

struct kiv_rpc_server {
    uint32_t magic = kSrvMagic;
    rpc_proc* rp = nullptr;  // NULL once the process is gone
    kiv_netaddr addr{};
    uint32_t max_msg = 0;
    uint32_t charge = 0;  // least a request in flight counts against its connection's budget
    uint32_t (*charge_of)(uint32_t type) = nullptr;  // lowers `charge` by type
    uint32_t frame_ms = kFrameTimeoutMs;  // 0: a begun frame may take for ever
    kiv_rpc_budget* budget = nullptr;     // referenced
    kiv_rpc_server_ops ops{};
    bool (*hand_off)(int fd, void* arg) = nullptr;
    void* hand_off_arg = nullptr;
    void* arg = nullptr;
    int fd = -1;  // -1: listens nowhere, serves adopted sockets only
    kiv_fd_watch* watch = nullptr;
    // Touched under the loop lock, except by an adoption posted from
    // another thread, which holds the server until its job has run.
    std::atomic<uint32_t> refs{1};
    bool closed = false;
    rpc_ilist<kiv_rpc_sconn, &kiv_rpc_sconn::prev, &kiv_rpc_sconn::next> conns;
    rpc_linger_list lingers;  // sockets of drained and dropped connections
    rpc_node node{};
};

inline kiv_rpc_server* srv_of(kiv_rpc_server* s) {
    KIV_BUG_ON(!s || s->magic != kSrvMagic);
    return s;
}

inline kiv_rpc_sconn* conn_of(kiv_rpc_sconn* c) {
    KIV_BUG_ON(!c || c->magic != kConnMagic);
    return c;
}

// Serves connected socket `fd` (taken) as one of `s`'s connections. Loop
// context of `s`'s process.
void rpc_srv_add_conn(kiv_rpc_server* s, int fd, const kiv_netaddr& peer);
// Ends the connection at once, its socket with it.
void rpc_conn_drop(kiv_rpc_sconn* c);
void rpc_srv_unref(kiv_rpc_server* s);
