#!/usr/bin/env bash
# kelvane-tarn-benchmark's RandomReads across builds in one run,
# interleaved: each round runs every build once (the order turned round
# every other round, so no build always goes first), each against a local
# cluster of its own build, each under a time-out. Each run prints its
# IOPS, its ratio to the first label's run of the same round, the run's
# CPU time per read (cluster and benchmark, steadier than the IOPS on a
# busy machine), the processors the run kept busy and those every other
# process kept busy meanwhile (from /proc/stat), and the 1-minute load
# average before it. The run ends with each label's IOPS per round, their
# median and mean, the median, least and greatest of its ratios to the
# first label's, and its median CPU time per read. The programs' whole
# output stays in LOGDIR.
#
#   scripts/bench-randomreads.sh [-r ROUNDS (5)] [-t SECONDS (300)] [-o LOGDIR] [-b BENCHMARK]
#                                LABEL=PATH... [-- BENCHMARK_ARGS (-s 64M -d 5s -n 500)]
#
# PATH is a build tree's bin/ directory, or a tree holding kelvane-localcluster
# and kelvane-tarn-benchmark in build/bin/ or bin/. -b runs that one
# benchmark binary against every build's cluster in place of each build's
# own. Release builds, on an otherwise idle machine:
#
#   scripts/bench-randomreads.sh -r 10 faabb75=/work/wt-faabb75 fix=/work/main/build-rel
set -euo pipefail

rounds=5 limit=300 logdir= bench_bin=
while getopts r:t:o:b:h opt; do
    case $opt in
    r) rounds=$OPTARG ;;
    t) limit=$OPTARG ;;
    o) logdir=$OPTARG ;;
    b) bench_bin=$(realpath "$OPTARG") ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

labels=() clusters=() benches=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    label=${1%%=*} path=${1#*=}
    [ "$label" != "$1" ] || { echo "bench-randomreads: '$1' is not LABEL=PATH" >&2; exit 2; }
    found=
    for d in "$path" "$path/build/bin" "$path/bin"; do
        if [ -x "$d/kelvane-localcluster" ] && { [ -n "$bench_bin" ] || [ -x "$d/kelvane-tarn-benchmark" ]; }; then
            found=$(realpath "$d")
            break
        fi
    done
    [ -n "$found" ] || { echo "bench-randomreads: no kelvane-localcluster and kelvane-tarn-benchmark at $path" >&2; exit 2; }
    labels+=("$label") clusters+=("$found/kelvane-localcluster") benches+=("${bench_bin:-$found/kelvane-tarn-benchmark}")
    shift
done
[ "${1:-}" != -- ] || shift
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-s 64M -d 5s -n 500)
[ ${#labels[@]} -gt 0 ] || { echo "bench-randomreads: name at least one LABEL=PATH (-h for help)" >&2; exit 2; }

[ -n "$logdir" ] || logdir=$(mktemp -d /tmp/bench-randomreads-XXXXXX)
mkdir -p "$logdir"
results=$logdir/iops.tsv
: >"$results"
echo "logs in $logdir; $(nproc) processors; load now $(cut -d' ' -f1-3 /proc/loadavg); $rounds round(s); benchmark args: ${args[*]}"
for i in "${!labels[@]}"; do echo "${labels[$i]}: ${clusters[$i]} (benchmark ${benches[$i]})"; done

# `a` over `b` to three places, or '-'.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.3f\n", a / b }'
}

# Ticks every processor spent busy (user, nice, system, irq, softirq, steal).
busy_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }

status=0
n=${#labels[@]}
for ((r = 1; r <= rounds; r++)); do
    order=()
    for ((k = 0; k < n; k++)); do
        if ((r % 2)); then order+=("$k"); else order+=("$((n - 1 - k))"); fi
    done
    declare -A iops=()
    for i in "${order[@]}"; do
        label=${labels[$i]}
        log=$logdir/r$r-$label.log
        dir=$(mktemp -d /tmp/bench-rr-cluster-XXXXXX)
        load_before=$(cut -d' ' -f1 /proc/loadavg)
        busy_before=$(busy_ticks) t0=$(date +%s.%N)
        rc=0
        /usr/bin/time -o "$logdir/r$r-$label.cpu" -f '%e %U %S' timeout -k 30 "$limit" \
            "${clusters[$i]}" run --dir "$dir" --host-id-file off --fs bench -- \
            "${benches[$i]}" -c local -f bench "${args[@]}" --gtest_filter='*RandomReads' >"$log" 2>&1 || rc=$?
        busy_after=$(busy_ticks) t1=$(date +%s.%N)
        rm -rf "$dir"
        # Processors kept busy over the run: by the run (cluster and
        # benchmark), by everything else.
        read -r own others < <(awk -v b0="$busy_before" -v b1="$busy_after" -v t0="$t0" -v t1="$t1" \
            -v hz="$(getconf CLK_TCK)" 'NR == 1 { w = t1 - t0; own = ($2 + $3) / w
                printf "%.2f %.2f\n", own, (b1 - b0) / hz / w - own }' "$logdir/r$r-$label.cpu")
        value=$(awk '/^IOPS: / { v = $2 } END { print v }' "$log")
        reads=$(awk '/^Total Reads: / { v = $3 } END { print v }' "$log")
        # The run's CPU time per read, the test file's writing included.
        cpu=$(awk -v r="$reads" 'NR == 1 && r > 0 { printf "%.1f\n", ($2 + $3) * 1e6 / r }' "$logdir/r$r-$label.cpu")
        if [ $rc -ne 0 ] || [ -z "$value" ]; then
            echo "round $r $label: FAILED (status $rc; $log)"
            value=-
            status=1
        fi
        iops[$label]=$value
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$label" "$value" "$own" "$others" "$load_before" "${cpu:--}" >>"$results"
    done
    first=${iops[${labels[0]}]}
    for i in "${order[@]}"; do
        label=${labels[$i]}
        printf 'round %d %-12s IOPS %9s  ratio %6s  %s\n' "$r" "$label" "${iops[$label]}" \
            "$(ratio "${iops[$label]}" "$first")" \
            "$(awk -F'\t' -v r="$r" -v l="$label" '$1 == r && $2 == l {
                printf "CPU %s us/read; processors busy: run %s, others %s; load before %s", $7, $4, $5, $6 }' "$results")"
    done
    unset iops
done

echo
echo "IOPS per round, median and mean; ratio to ${labels[0]} in the same round: median (least, greatest);"
echo "the run's CPU time per read; processors other processes kept busy during the label's runs: mean (greatest)"
awk -F'\t' -v first="${labels[0]}" -v order="${labels[*]}" '
    function median(a, k,    i, j, t) {
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    { v[$1, $2] = $3; o[$1, $2] = $5; c[$1, $2] = $7; if ($1 > rounds) rounds = $1 }
    END {
        n = split(order, labels, " ")
        for (li = 1; li <= n; li++) {
            l = labels[li]; line = ""; k = 0; q = 0; sum = 0; osum = 0; omax = ""; m = 0; delete vals; delete rats; delete cpus
            for (r = 1; r <= rounds; r++) {
                x = v[r, l]; line = line " " x
                if (c[r, l] != "-" && c[r, l] != "") cpus[++m] = c[r, l]
                osum += o[r, l]; if (omax == "" || o[r, l] + 0 > omax + 0) omax = o[r, l]
                if (x != "-") { vals[++k] = x; sum += x }
                if (x != "-" && v[r, first] != "-" && v[r, first] > 0) rats[++q] = x / v[r, first]
            }
            lo = hi = ""
            for (i = 1; i <= q; i++) { if (lo == "" || rats[i] < lo) lo = rats[i]; if (hi == "" || rats[i] > hi) hi = rats[i] }
            printf "%-12s%s | median %.1f mean %.1f", l, line, k ? median(vals, k) : 0, k ? sum / k : 0
            if (q) printf " | ratio %.3f (%.3f, %.3f)", median(rats, q), lo, hi
            if (m) printf " | CPU %.1f us/read (median)", median(cpus, m)
            printf " | others busy %.2f (%s)", osum / rounds, omax
            printf "\n"
        }
    }' "$results"
exit $status
