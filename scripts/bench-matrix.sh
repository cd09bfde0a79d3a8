#!/usr/bin/env bash
# What the servers' shared memory budgets do to their peers, compared
# across kelvane-localcluster builds in one run: each shape below runs
# against every build in turn, interleaved (A B C A B C ... for a shape,
# then the next shape), ROUNDS times, with a time-out on every run. Each run
# prints one line of figures, each with its ratio to the first label's run
# of the same shape and round, and the machine's load before and during it;
# the run ends with a table of every shape's figures, each label's median
# over the rounds and its ratio to the first label's. The probe is built
# from this checkout; its codecs are the clusters' own, so it measures a
# cluster built from any commit. The probes' whole output stays in LOGDIR.
#
#   scripts/bench-matrix.sh [-r ROUNDS (1)] [-s SHAPE,... (all)] [-d SECONDS (15)] [-o LOGDIR] [-p PROBE]
#                           LABEL=PATH... [-- PROBE_ARGS...]
#
# Shapes (probe_server_memory's, on one DS, the registry or the lock server; S is -d):
#   readers   200 connections keeping 2 reads of 4 MiB in flight, reading every reply at once, S s
#   slow      the same, each connection reading at 5 MB/s (--read-rate), S+10 s
#   r16x1     16 connections keeping 1 read          r64x2   64 connections keeping 2 reads
#   rcvbuf    readers with 16-KiB receive buffers    mixed   600 one-read readers beside 20 two-read readers
#   idle      200 fillers that pipelined 160 reads each and never read; the cluster's CPU s/s over 10 s
#   idle1300  the same beside 1,300 connections each waiting on one no-op
#   regw      64 never-reading connections parking 64 watches each beside 8 reading watchers; a writer puts
#             60,000 B into each of the 16 keys at once, then one every 500 ms for S+5 s
#   regw300   300 never-reading connections parking 64 watches each, then 15 pipelined puts of 60,000 B
#   dsrss     readers beside 100 peers that read one reply and a little more, then stop reading
#   rw        readers beside 8 writers each keeping 2 writes of 1 MiB in flight, S s
#   lssearch  lock server: 4 connections pipelining searches of a 120-KiB page, never reading; a fresh
#             connection's lock test every 3 s for S+10 s
#   lshalf600 lock server: 600 peers each sending a request's 24-byte header and 8 bytes, declaring the
#             largest frame (120 KiB), then nothing; a fresh connection's lock test every 3 s for 25 s;
#             a lock holder's take every 3 s, and 300 waiters (answered once before) each sending one
#             blocking take of its lock, spread over the 25 s; each request's time-out 150 s
#   lshalf    the same with 700 peers, the last 100 after one answered round trip
#   lshalflk  the same as lshalf, each begun frame declaring a real lock test's length (126 bytes)
#   dshalf    130 peers each sending the first 40 bytes of a 4-MiB read, then nothing; a fresh
#             connection's no-op and 4-MiB read, and an answered connection's read, every 3 s for
#             25 s; each request's time-out 150 s
#   dsdrip    130 peers each sending the first 40 bytes of a 4-MiB read, then one more byte every 5 s
#             (the read's frame is 512 bytes: never whole, the rest would take 39 min); dshalf's
#             fresh no-op and read and answered read beside them, every 3 s for 25 s; time-out 150 s
#   dsdrip260 the same with 260 peers
#   dswdrip   600 peers each sending the first 600 bytes of a 1-MiB write (a frame of 1,049,088
#             bytes), then one more byte every 5 s (never whole); the same requests beside them
#   dshonest  dsdrip with 200 peers, and beside them from 1 s in a 1-MiB write sent at 64 KiB/s and
#             a connection that pipelines two 4-MiB reads and reads their replies at 200 KiB/s
#   dsnearly  800 peers each sending all but the last byte of a 1-MiB write, then nothing; the same
#             requests beside them; the cluster's RSS growth over the whole run
#   dsnearly1600 the same with 1,600 peers
#   dspaced   800 peers each sending a 1-MiB write at 128 KiB/s (8 KiB every 62.5 ms, each on its own
#             clock) up to its last byte, then nothing; the same requests beside them
#   dspacedrip the same up to its last 100 bytes, then one more byte every 5 s (never whole)
#   dswriters 800 honest writers each sending 1-MiB writes at 128 KiB/s one after another, the next
#             once the last's reply is read, for 25 s, then waiting for the one in flight; the same
#             requests beside them
#   In dshalf and every shape after it a fresh connection also sends a 1-MiB write whole at once
#   every 3 s.
# Figures: read_* are the readers' read latency (ms), noop_* a connection's
# no-ops made during the load, g<group>_* a --mixed group's reads, write_*
# the writers' writes (from the first byte sent to the reply) and their MB/s,
# rss_peak_mb the cluster's VmRSS growth, of_ds_bound / of_reg_bound that
# growth over the written bound (676.3 / 83.1 MiB; the registry shapes close
# their never-reading connections past 2 GB of growth, and read ">" then).
# On the lock server test_* are a fresh connection's lock test (test_first_ms
# the first, asked 3 s in), holder_* the holder's takes, free_ms its free
# once the window is over, waiter_* the blocking takes; in dshalf and the
# shapes after it noop_* and read_* are a fresh connection's, warm_read_*
# the answered connection's, fwrite_* a fresh connection's 1-MiB write
# (fwrite_unanswered those of them unanswered, counted in unanswered too),
# stall_closed / deadline_closed (not in dshalf)
# the peers the cluster's log says were closed for a stall (no byte for the
# stall time-out while others wait) and at the frame deadline; in dshonest
# hwrite_ms is the slow write's wait from its first byte to its reply
# (hwrite_ok 1 if it was answered, and right), preads_ms the later of the
# paced reads' (from their send to its reply's last byte) and preads_whole
# how many of the two came whole and right; in dswriters writers_med_ms /
# writers_p99_ms / writers_max_ms are the writers' writes (from the first
# byte sent to the reply; a time-out counts as longer than any),
# writers_answered / writers_unanswered / writers_wrong how many were
# answered, timed out or lost their connection, answered otherwise, and
# writers_closed (the same as closed) the writers' connections the server
# had closed by the end;
# searchers_closed / closed count the attack's connections the server had
# closed by the end, unanswered the measured requests that timed out or lost
# their connection, wrong those answered otherwise than asked (an error, or
# a holder's take not granted, a waiter's not queued). The probe's header
# comment says what each shape reports. A value starting with '>' timed out.
#
# PATH is a kelvane-localcluster binary, or a source or build tree holding
# one in build/bin/ or bin/. PROBE_ARGS go to every run. Each commit is
# built in a worktree of its own:
#
#   git worktree add --detach /work/wt-31f 31f6281
#   (cd /work/wt-31f && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
#    cmake --build build -j3 --target kelvane-localcluster)
#   scripts/bench-matrix.sh -o /tmp/matrix 31f6281=/work/wt-31f fix=/work/main
#
# One round of the first eleven shapes over 4 builds takes about 25
# minutes; one of rw to dshalf over 3 builds (31f6281, faabb75, 309e08e)
# 18 minutes: a half-frame shape's run takes about 2 minutes on a build
# whose servers hold a begun frame's room until their 120-s frame
# deadline. The five after dshalf took 10 minutes over 12f0585, whose
# servers hold a dripping frame's room until that deadline: dsdrip,
# dswdrip and dshonest about 2 minutes each, dsdrip260 3 (its reads time
# out at 150 s), dsnearly half a minute; dsnearly1600, dspaced, dspacedrip
# and dswriters are meant to take about as long on a build that answers
# them. Run it on an otherwise idle machine: a busy one stretches every
# tail.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=1 seconds=15 logdir= shapes=
probe=$root/build/bin/probe_server_memory
all_shapes=readers,slow,r16x1,r64x2,rcvbuf,mixed,idle,idle1300,regw,regw300,dsrss,rw,lssearch,lshalf600,lshalf,lshalflk,dshalf
all_shapes+=,dsdrip,dsdrip260,dswdrip,dshonest,dsnearly,dsnearly1600,dspaced,dspacedrip,dswriters
while getopts r:s:d:o:p:h opt; do
    case $opt in
    r) rounds=$OPTARG ;;
    s) shapes=$OPTARG ;;
    d) seconds=$OPTARG ;;
    o) logdir=$OPTARG ;;
    p) probe=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
shapes=${shapes:-$all_shapes}

# The probe's arguments for a shape.
shape_args() {
    case $1 in
    readers) echo "--shape ds-readers --seconds $seconds" ;;
    slow) echo "--shape ds-readers --seconds $((seconds + 10)) --read-rate 5000000" ;;
    r16x1) echo "--shape ds-readers --seconds $seconds --conns 16 --reads 1" ;;
    r64x2) echo "--shape ds-readers --seconds $seconds --conns 64 --reads 2" ;;
    rcvbuf) echo "--shape ds-readers --seconds $seconds --rcvbuf 16384" ;;
    mixed) echo "--shape ds-readers --seconds $seconds --mixed 600x1,20x2" ;;
    idle) echo "--shape ds-idle --seconds 10 --waiters 0" ;;
    idle1300) echo "--shape ds-idle --seconds 10 --waiters 1300" ;;
    regw) echo "--shape reg-watchers --seconds $((seconds + 5)) --max-growth-mb 2048" ;;
    regw300) echo "--shape reg-watch --conns 300 --max-growth-mb 2048" ;;
    dsrss) echo "--shape ds-readers --seconds $seconds --stoppers 100" ;;
    rw) echo "--shape ds-readers --seconds $seconds --writers 8 --write-depth 2" ;;
    lssearch) echo "--shape ls-searchers --seconds $((seconds + 10)) --conns 4 --probe-ms 3000" ;;
    lshalf600) echo "--shape ls-halfframe --seconds 25 --conns 600 --declare max --waiters 300 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    lshalf) echo "--shape ls-halfframe --seconds 25 --conns 700 --answered 100 --declare max --waiters 300 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    lshalflk) echo "--shape ls-halfframe --seconds 25 --conns 700 --answered 100 --declare lock --waiters 300 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dshalf) echo "--shape ds-halfframe --seconds 25 --conns 130 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dsdrip) echo "--shape ds-slowframe --seconds 25 --conns 130 --drip-ms 5000 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dsdrip260) echo "--shape ds-slowframe --seconds 25 --conns 260 --drip-ms 5000 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dswdrip) echo "--shape ds-slowframe --seconds 25 --conns 600 --frame write --begun 600 --drip-ms 5000 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dshonest) echo "--shape ds-slowframe --seconds 25 --conns 200 --drip-ms 5000 --honest --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dsnearly) echo "--shape ds-slowframe --seconds 25 --conns 800 --frame write --begun all-1 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dsnearly1600) echo "--shape ds-slowframe --seconds 25 --conns 1600 --frame write --begun all-1 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dspaced) echo "--shape ds-slowframe --seconds 25 --conns 800 --frame write --begun all-1 --send-rate 131072 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dspacedrip) echo "--shape ds-slowframe --seconds 25 --conns 800 --frame write --begun all-100 --send-rate 131072 --drip-ms 5000 --probe-ms 3000 --probe-timeout-ms 150000" ;;
    dswriters) echo "--shape ds-slowframe --seconds 25 --conns 800 --frame write --send-rate 131072 --await-replies --probe-ms 3000 --probe-timeout-ms 150000" ;;
    *) return 1 ;;
    esac
}
for shape in ${shapes//,/ }; do
    shape_args "$shape" >/dev/null || { echo "bench-matrix: no shape '$shape' (-h for help)" >&2; exit 2; }
done

labels=() bins=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    label=${1%%=*} path=${1#*=}
    [ "$label" != "$1" ] || { echo "bench-matrix: '$1' is not LABEL=PATH" >&2; exit 2; }
    for bin in "$path" "$path/build/bin/kelvane-localcluster" "$path/bin/kelvane-localcluster" ""; do
        [ -n "$bin" ] || { echo "bench-matrix: no kelvane-localcluster at $path" >&2; exit 2; }
        [ -f "$bin" ] && [ -x "$bin" ] && break
    done
    labels+=("$label") bins+=("$(realpath "$bin")")
    shift
done
[ "${1:-}" != -- ] || shift
[ ${#bins[@]} -gt 0 ] || { echo "bench-matrix: name at least one LABEL=PATH (-h for help)" >&2; exit 2; }

if [ ! -x "$probe" ]; then
    echo "building $probe"
    timeout 1800 nice cmake --build "$(dirname "$(dirname "$probe")")" -j3 --target probe_server_memory >/dev/null
fi
[ -n "$logdir" ] || logdir=$(mktemp -d /tmp/bench-matrix-XXXXXX)
mkdir -p "$logdir"
figures=$logdir/figures.tsv
: >"$figures"
start=$(date +%s)
echo "logs in $logdir; $(nproc) processors; load now $(cut -d' ' -f1-3 /proc/loadavg); shapes $shapes; $rounds round(s)"
for i in "${!bins[@]}"; do echo "${labels[$i]}: ${bins[$i]}"; done

# `value` over `first` to two places; '>' carried over from either.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        p = (a ~ /^>/ || b ~ /^>/) ? "~" : ""; sub(/^>/, "", a); sub(/^>/, "", b)
        if (a !~ /^-?[0-9.]+$/ || b !~ /^-?[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%s%.2f\n", p, a / b }'
}

status=0
for shape in ${shapes//,/ }; do
    read -r -a args <<<"$(shape_args "$shape")"
    # The last value given counts, PROBE_ARGS' included, as in the probe.
    secs=$(sed -n 's/.*--seconds \([0-9]*\).*/\1/p' <<<"${args[*]} $*")
    wait_ms=$(sed -n 's/.*--probe-timeout-ms \([0-9]*\).*/\1/p' <<<"${args[*]} $*")
    for round in $(seq 1 "$rounds"); do
        declare -A first=()
        for i in "${!bins[@]}"; do
            label=${labels[$i]}
            log=$logdir/$shape.$label.$round.log
            load_before=$(cut -d' ' -f1-3 /proc/loadavg)
            # The probe has a watchdog of its own; this one outlasts it.
            if timeout $((${secs:-25} + 2 * ${wait_ms:-30000} / 1000 + 210)) "$probe" "${args[@]}" --bin "${bins[$i]}" "$@" >"$log" 2>&1; then
                line=$(sed -n 's/^figures: //p' "$log")
            else
                line=
                echo "probe failed (exit $?), see $log" >>"$log"
                status=1
            fi
            out=
            for kv in $line; do
                name=${kv%%=*} value=${kv#*=}
                [ "$name" != load1 ] || continue
                printf '%s\t%s\t%s\t%s\t%s\n' "$shape" "$label" "$round" "$name" "$value" >>"$figures"
                [ $i -gt 0 ] || first[$name]=$value
                out+=" $name=$value"
                [ $i -eq 0 ] || out+="($(ratio "$value" "${first[$name]:-}"))"
            done
            load_during=$(grep -o 'during [0-9.]* [0-9.]* [0-9.]*' "$log" | tail -1 | cut -d' ' -f2-)
            printf '%-12s %-10s round %d:%s | load before %s, during %s\n' "$shape" "$label" "$round" \
                "${out:- no figures, see $log}" "$load_before" "${load_during:--}"
            # The last cluster's sockets and memory go before the next one starts.
            sleep 5
        done
        unset first
    done
done

echo
echo "table: each label's median over $rounds round(s), (ratio to ${labels[0]}); $(( ($(date +%s) - start) / 60 )) min"
awk -F'\t' -v labels="${labels[*]}" '
    function num(v) { sub(/^>/, "", v); return v + 0 }
    function median(key,    n, i, j, t, v) {
        n = split(vals[key], v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && num(v[j - 1]) > num(v[j]); j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n ? v[int((n + 1) / 2)] : "-"
    }
    BEGIN { nl = split(labels, lab, " ") }
    {
        row = $1 SUBSEP $4
        if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
        vals[row SUBSEP $2] = vals[row SUBSEP $2] " " $5
    }
    END {
        printf "%-12s %-18s", "shape", "figure"
        for (l = 1; l <= nl; l++) printf " %18s", lab[l]
        printf "\n"
        for (r = 1; r <= rows; r++) {
            split(order[r], k, SUBSEP)
            printf "%-12s %-18s", k[1], k[2]
            base = median(order[r] SUBSEP lab[1])
            for (l = 1; l <= nl; l++) {
                m = median(order[r] SUBSEP lab[l]); cell = m
                if (l > 1 && m != "-" && base != "-" && num(base) != 0)
                    cell = sprintf("%s (%s%.2f)", m, (m ~ /^>/ || base ~ /^>/) ? "~" : "", num(m) / num(base))
                printf " %18s", cell
            }
            printf "\n"
        }
    }' "$figures"
exit $status
