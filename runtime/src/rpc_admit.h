// The server's half of admission to a shared budget, in numbers rather than
// sockets: what a frame asks the gate for next, and when the peer of a begun
// frame counts as stalled. The connection code feeds it what it reads off its
// socket (bytes read and queued, times); a model feeds it simulated peers in
// virtual time. The gate's half is rpc_budget.h.
//
// A frame is let in a step at a time as its bytes come: room for what has
// come of it and a step ahead, at least twice what it holds, its reply's
// room only once it is whole (a crawling read holds its request's bytes, not
// the 4 MiB of its reply). A frame whose bytes have all come asks once.
//
// Its peer is judged by what it sends, whether the frame reads or waits at
// the gate: while the frame is begun and not all come, the peer must add to
// its stream, each stall time-out, at least the floor (or the rest of the
// frame, if that is less). Bytes that wait in the socket because the server
// does not read them count as sent; a frame all come, or whose socket may be
// full, waits on the server and is never its peer's stall.
#pragma once

#include <stdint.h>

// A step's room goes this far past what has come.
constexpr uint32_t RPC_STEP_AHEAD = 4096;
// What a peer must add each stall time-out: 1 KiB per 10 s is 100 B/s, far
// below an honest slow writer's 64 KiB/s, far above a byte every 5 s.
constexpr uint64_t RPC_FLOOR_BYTES = 1024;

struct rpc_admit_frame {
    uint32_t len = 0;      // the frame's length, from its header
    uint64_t whole = 0;    // what it holds once whole: its bytes, or its reply's room
    uint64_t overhead = 0; // what a message holds beside its bytes
    bool begun = false;    // it has a buffer (else only its header was read)
    uint32_t read = 0;     // bytes of it in its buffer (24: its header)
    uint32_t held = 0;     // bytes its buffer holds
    uint64_t charged = 0;  // what it holds at the gate
};

enum rpc_admit_step : uint8_t {
    RPC_ADMIT_TAKE,  // whole and charged whole: it goes
    RPC_ADMIT_WAIT,  // its room is filled and nothing more came: its socket tells
    RPC_ADMIT_ASK,   // ask the gate for *out
};

struct rpc_admit_ask {
    uint32_t room = 0;     // bytes its buffer is to hold
    uint64_t charge = 0;   // what it is to hold in all once let in
    bool partial = false;  // not all of it is let in with this ask
    uint64_t commit = 0;   // partial: what its own bytes come to whole, set aside while begun
    bool ends = false;     // once let in it is whole and goes at once
};

// `arrived`: bytes of the frame come, read or in its socket, at most len.
rpc_admit_step rpc_admit_next(const rpc_admit_frame& f, uint32_t arrived, rpc_admit_ask* out);

// The input clock of a connection: how far its peer's stream had come at its
// last move, and when. Not running (at_us 0) while no frame is begun.
struct rpc_admit_clock {
    uint64_t in = 0;     // bytes of the stream come (read or queued) at the last move
    uint64_t need = 0;   // what the peer must add for its next move
    uint64_t at_us = 0;  // the last move; 0: not running
};

// The stream has `in` bytes come, and the begun frame lacks `missing` to be
// all come: the clock starts, or moves if the peer added its need.
void rpc_admit_look(rpc_admit_clock* k, uint64_t in, uint64_t missing, uint64_t now_us);
inline void rpc_admit_stop(rpc_admit_clock* k) { k->at_us = 0; }
// Microseconds until the peer counts as stalled, 0 if it does now, UINT64_MAX
// if it cannot now: the clock is not running, the frame is all come
// (`missing` 0), or `queued` bytes wait in a socket that may be full at
// `full_at` (it may have more to send and cannot).
uint64_t rpc_admit_stall_in(const rpc_admit_clock* k, uint64_t now_us, uint64_t stall_us, uint64_t missing,
                            uint64_t queued, uint64_t full_at);
