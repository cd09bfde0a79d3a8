// The server's half of admission (see rpc_admit.h).
#include "rpc_admit.h"

#include <algorithm>

// A frame whose bytes are all read goes if it is already charged whole; otherwise it asks once for
// its whole charge, with no further step.
rpc_admit_step rpc_admit_next(const rpc_admit_frame& f, uint32_t arrived, rpc_admit_ask* out) {
    if (f.begun && f.read == f.len) {
        if (f.charged >= f.whole) return RPC_ADMIT_TAKE;
        *out = {f.len, f.whole, true, f.overhead + f.len, true};
        return RPC_ADMIT_ASK;
    }
    if (f.begun && arrived == f.read) return RPC_ADMIT_WAIT;
    // For example, 10000 bytes arrived with 8192 held gives max(14096, 16384) = 16384, and the
    // next line caps that at len.
    const uint64_t ahead = std::max<uint64_t>(uint64_t(arrived) + RPC_STEP_AHEAD, 2ull * (f.begun ? f.held : 0));
    out->room = uint32_t(std::min<uint64_t>(f.len, ahead));
    out->ends = arrived == f.len;
    out->charge = out->ends ? f.whole : f.overhead + out->room;
    out->partial = f.begun || out->charge < f.whole;
    out->commit = f.overhead + f.len;
    return RPC_ADMIT_ASK;
}

void rpc_admit_look(rpc_admit_clock* k, uint64_t in, uint64_t missing, uint64_t now_us) {
    // A running clock moves only once the stream has grown by its need; a stopped one (at_us 0)
    // starts here.
    if (k->at_us && in - k->in < k->need) return;
    k->in = in;
    k->need = std::min(RPC_FLOOR_BYTES, missing);
    k->at_us = now_us;
}

uint64_t rpc_admit_stall_in(const rpc_admit_clock* k, uint64_t now_us, uint64_t stall_us, uint64_t missing,
                            uint64_t queued, uint64_t full_at) {
    if (!k->at_us || !missing || queued >= full_at) return UINT64_MAX;
    const uint64_t still = now_us - k->at_us;
    // This is the time left of the time-out since the last move, or 0 once it has passed.
    return still >= stall_us ? 0 : stall_us - still;
}
