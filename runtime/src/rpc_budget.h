// The gate of a shared budget: who may bring the next frame, and who waits.
//
// The budget is split into pools, each with a FIFO of its own. A frame is
// charged to the pools that let its parts in until it is freed; its reply
// is charged to one of them. No pool takes past its size but the limit, and
// the limit by one frame at most (below). What the gate does not admit
// (replies, bytes read behind a frame) is charged by the server, and the
// server's written bound counts it.
//
// - limit: any frame. Its room goes to the waiting steps first, then to the
//   oldest new frame of all.
// - slack: a small frame, all come, of a connection that holds nothing (the
//   caller says which frames are small), so that such a request waits only
//   behind others of its kind, never behind bulk.
// - reserve: a frame, all come, of a connection whose replies move (it has
//   had one written and has none of its own unwritten), and the small frame
//   of one that holds nothing and reads, wherever it stands in the slack's
//   FIFO; so a reader is served however many connections let their replies
//   pile up, or hold nothing and do not read.
//
// A waiter does not look again: every release lets waiters in, oldest first,
// while their frames fit, charges each one's cost at once (nobody else can
// take that room in between) and wakes it.
//
// Steps: a frame that has not all come is let in by the limit alone, with
// room for what has come of it, and asks for the rest a step at a time as
// its bytes come (its reply's room once it is whole). It begins only while
// the frames begun in the limit, counted whole (their own bytes, not their
// replies' room), fit its size with it: begun frames can all be whole at
// once, however many peers begin frames together. Such a frame waits in a
// FIFO of its own, which frames all come pass (they begin nothing; one let
// in past it has no turn). Its steps take the
// limit's room before any new frame and any turn; a reader's step, of a
// frame no larger than the reserve, may also take the reserve's room that no
// new frame waits for. When the limit has no room
// for the waiter at a head and holds nothing but begun frames' bytes, no
// release may come from it: then one waiter takes the limit past its size,
// the oldest whose frame is whole in hand (it goes at once), else the oldest
// step, whose frame's later steps do too until it ends (rpc_gate_end_frame);
// and only while the limit is within its size and no other frame's steps do.
// So begun frames never wait for each other for ever, a whole request waits
// on no begun frame's peer, and the limit holds at most its size and one
// frame.
//
// Turns: a connection let in from a FIFO, or admitted when nobody waits at
// all, has a turn of `quantum` bytes (about one largest frame) in the pool
// that let it in; while the turn lasts its next frames may take that pool's
// room past its waiters. Every byte its frames take counts, steps included.
// A turn ends when its bytes are spent (a frame that would overshoot it asks
// as anyone does), when the connection waits, or when it goes idle
// (rpc_gate_end_turn). Outside a turn a new frame's admission at once takes
// only room nobody waits for, and a frame let in past the limit's size has
// no turn. So a new frame waiting in a pool is passed by the turns under way
// when it began to wait or granted to older waiters of the pool, each by
// less than one quantum and the frame that overshot it; in the limit, by the
// rest of the frames begun before it began to wait; and by the one frame
// past the limit's size at a time.
//
// Thread-safe: one mutex per gate; connections of several loops share one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

enum : uint8_t { RPC_POOL_LIMIT, RPC_POOL_SLACK, RPC_POOL_RESERVE, RPC_POOL_LOOSE, RPC_POOLS };
// Which pools a waiter may take room from, beside the limit.
enum : uint8_t {
    RPC_CLASS_HOLDS,   // the limit only
    RPC_CLASS_EMPTY,   // holds nothing, a small frame: the slack (and the reserve, if it reads)
    RPC_CLASS_READER,  // its replies move: the reserve
    RPC_CLASS_STEP,    // its begun frame's next step: the limit, first
    RPC_CLASSES,
};

struct rpc_gate_waiter {
    rpc_gate_waiter* prev = nullptr;
    rpc_gate_waiter* next = nullptr;
    uint64_t ticket = 0;
    uint64_t cost = 0;      // of the frame it waits to bring
    uint64_t quantum = 0;   // bytes of one turn
    int64_t turn_left = 0;  // bytes its current turn may still take; 0: no turn
    uint8_t turn_pool = RPC_POOL_LIMIT;  // whose waiters the turn may pass
    uint8_t cls = RPC_CLASS_HOLDS;
    // Private: its place among the waiters that may have the reserve's room,
    // beside its place in the FIFO of its class.
    rpc_gate_waiter* rprev = nullptr;
    rpc_gate_waiter* rnext = nullptr;
    // Private: its place among the waiters whose frames are whole in hand.
    rpc_gate_waiter* eprev = nullptr;
    rpc_gate_waiter* enext = nullptr;
    std::atomic<uint8_t> state{0};  // private: idle, waiting, granted
    uint8_t pool = RPC_POOL_LIMIT;  // granted: the pool charged
    // Counted as waiting for room by rpc_gate_waiting (a waiter whose own
    // replies are stuck is not waiting on others).
    bool counts = false;
    // Its replies move: one that holds nothing may have the reserve too.
    bool reads = false;
    // Set by the caller: the frame asked for has not all come (a step, or
    // the first room of a frame let in a step at a time).
    bool partial = false;
    // Set by the caller: once let in, the frame is whole and goes at once
    // (a new frame all of which has come, or a begun frame's last step).
    bool ends = false;
    // Set by the caller with `partial`: what its frame's own bytes come to
    // whole (without its reply's room), set aside while it is begun.
    uint64_t commit = 0;
    uint64_t committed = 0;  // under the gate's lock: what its begun frame set aside
    // Set by the caller: the whole frame's cost, which chooses its class
    // (0: the cost asked for).
    uint64_t frame = 0;
    // Under the gate's lock; its owner may read it while w does not wait:
    // the bytes its begun frame holds in the limit.
    uint64_t begun = 0;
    // Counted waits of its owner (a connection and its late answers), kept
    // under the gate's lock; may be null.
    uint32_t* owner_waits = nullptr;
    // Called under the gate's lock when room was set aside for it: take
    // what `wake` needs (a reference), nothing more.
    void (*on_grant)(rpc_gate_waiter* w) = nullptr;
    // Called once the lock is dropped: hand the grant to the waiter's loop.
    void (*wake)(rpc_gate_waiter* w) = nullptr;
};

struct rpc_gate_fifo {
    rpc_gate_waiter* head = nullptr;
    rpc_gate_waiter* tail = nullptr;
};

struct rpc_gate {
    uint64_t size[RPC_POOLS] = {};  // loose: no size, never admits
    uint64_t held[RPC_POOLS] = {};  // under mu
    rpc_gate_fifo fifo[RPC_CLASS_STEP];  // new frames, by the class of their waiters
    rpc_gate_fifo steps;                 // begun frames' next steps
    rpc_gate_fifo begins;                // first parts of frames not all come
    rpc_gate_fifo reserve;               // new frames of any FIFO that may have the reserve's room
    rpc_gate_fifo reserve_steps;         // readers' steps that may have the reserve's room
    rpc_gate_fifo ends;                  // waiters of any FIFO whose frames are whole in hand
    uint64_t begun = 0;  // of held[RPC_POOL_LIMIT], by begun frames
    uint64_t committed = 0;  // what the frames begun in the limit come to whole
    rpc_gate_waiter* over = nullptr;  // whose steps take the limit past its size
    uint64_t next_ticket = 1;
    std::mutex mu;
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> peak{0};
    std::atomic<uint32_t> waiters{0};
    std::atomic<uint32_t> counted{0};
};

// `limit` with a slack and a reserve of an eighth of it each.
void rpc_gate_init(rpc_gate* g, uint64_t limit);
// Room for w's next frame of `cost` bytes, in the pools of `cls`: true and
// `*pool` set when it is charged now; false when w waits (a FIFO of `cls`),
// until a release charges it and calls its hooks. `quantum`: its turn.
bool rpc_gate_ask(rpc_gate* g, rpc_gate_waiter* w, uint64_t cost, uint8_t cls, uint64_t quantum, uint8_t* pool);
// After w's wake: true with the pool charged for its frame, once.
bool rpc_gate_take_grant(rpc_gate* g, rpc_gate_waiter* w, uint8_t* pool);
// w leaves its FIFO, or gives back room set aside for it and not taken.
void rpc_gate_cancel(rpc_gate* g, rpc_gate_waiter* w);
// w's begun frame was taken whole or dropped: its steps end (another
// frame's may then take the limit past its size). Only needed while w's
// frame holds begun bytes.
void rpc_gate_end_frame(rpc_gate* g, rpc_gate_waiter* w);
inline bool rpc_gate_holds_begun(const rpc_gate_waiter* w) { return w->begun != 0; }
// w has nothing more to bring for now: its turn, if any, is over. Only by
// w's owner, while w does not wait (nothing else touches it then).
inline void rpc_gate_end_turn(rpc_gate_waiter* w) { w->turn_left = 0; }
// Held bytes that no admission counted (replies, bytes read behind a frame),
// and their release, which lets waiters in.
void rpc_gate_charge(rpc_gate* g, uint8_t pool, uint64_t n);
void rpc_gate_release(rpc_gate* g, uint8_t pool, uint64_t n);
// A connection waits, not counting those whose own replies are stuck.
inline bool rpc_gate_has_waiters(const rpc_gate* g) { return g->waiters.load(std::memory_order_relaxed) != 0; }
inline uint32_t rpc_gate_waiting(const rpc_gate* g) { return g->counted.load(std::memory_order_relaxed); }
// Counted waiters of other owners than the one whose waits `own` counts.
uint32_t rpc_gate_waiting_besides(rpc_gate* g, const uint32_t* own);
inline bool rpc_gate_is_waiting(const rpc_gate_waiter* w) { return w->state == 1; }
