#!/usr/bin/env bash
# Measures the program against its baselines in one run: each benchmark and its baseline run
# alternately (ABBA order, or each of three first in turn, so none always goes first), and the
# table gives their medians and the ratio program / baseline.
#
# Usage: bench/run.sh
#   BENCH_DIR     folder on a real disk for the inputs (default: build/ of this checkout); needs
#                 about 3.5 GiB free. The inputs are removed on exit.
#   STARTUP_ROUNDS, CONVERT_SMALL_ROUNDS, CONVERT_LARGE_ROUNDS, CHECK_ROUNDS   rounds per pair
#   BENCH_BEFORE  the bench folder of another build (e.g. build/bench/bench of the commit before a
#                 change): its convert_bench takes turns with the others as "before".
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME and printf must use '.' as the decimal point

repo=$(cd "$(dirname "$0")/.." && pwd)
# BENCH_BUILD_DIR: another build of the bench preset, for --startup-rounds (e.g. other flags).
bin=${BENCH_BUILD_DIR:-$repo/build/bench}/bench

# startup_bench_of MODE [ARG...]: the command line of startup_bench for the window or --bare.
startup_bench_of() {
    local mode=$1
    shift
    if [ "$mode" = bare ]; then set -- --bare "$@"; fi
    command=("$bin/startup_bench" "$@")
}

# One startup round per line of $2: "window|bare  start_ms  main_ms  rss_at_frame  rss_whole
# application_ms  build_ms  show_ms  paint_ms".
# Runs inside one X server so that every round meets the same, already running display.
startup_rounds() {
    local rounds=$1 out=$2 r mode line order command
    for mode in window bare; do # warm-up: libraries and fonts into the page cache
        startup_bench_of $mode
        "${command[@]}" >/dev/null
    done
    for ((r = 0; r < rounds; r++)); do
        order=(window bare)
        ((r % 2)) && order=(bare window)
        for mode in "${order[@]}"; do
            startup_bench_of "$mode"
            line=$(/usr/bin/time -f %M -o "$out.rss" "${command[@]}")
            [[ $line =~ start_to_frame_ms=([0-9.]+)\ main_to_frame_ms=([0-9.]+)\ peak_rss_kib=([0-9]+)\ application_ms=([0-9.]+)\ build_ms=([0-9.]+)\ show_ms=([0-9.]+)\ paint_ms=([0-9.]+) ]] ||
                { echo "unexpected output: $line" >&2; exit 1; }
            echo "$mode ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} $(tail -n1 "$out.rss")" \
                "${BASH_REMATCH[@]:4}" >>"$out"
        done
    done
    for mode in window bare; do
        startup_bench_of $mode --breakdown
        "${command[@]}" >"$out.$mode"
    done
}

if [ "${1:-}" = --startup-rounds ]; then
    startup_rounds "$2" "$3"
    exit 0
fi

startup_rounds_n=${STARTUP_ROUNDS:-15}
convert_small_rounds=${CONVERT_SMALL_ROUNDS:-15}
convert_large_rounds=${CONVERT_LARGE_ROUNDS:-5}
check_rounds=${CHECK_ROUNDS:-51}

"$repo/scripts/setup.sh" bench xvfb xauth time

base=${BENCH_DIR:-$repo/build}
mkdir -p "$base"
fs_type=$(findmnt -n -o FSTYPE -T "$base" || stat -f -c %T "$base")
if [ "$fs_type" = tmpfs ] || [ "$fs_type" = ramfs ]; then
    echo "$base is on $fs_type: set BENCH_DIR to a folder on a disk" >&2
    exit 1
fi
need=$((3584 * 1024 * 1024))
avail=$(df --output=avail -B1 "$base" | tail -n1 | tr -d ' ')
if ((avail < need)); then
    echo "$base has $((avail >> 20)) MiB free, the inputs need $((need >> 20)) MiB" >&2
    exit 1
fi
work=$(mktemp -d "$base/tvhf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

tv_bytes='\x13\x52\xFF\x00\x00\x00\x00\x00'
hf_bytes='\xF4\x52\xFF\x00\x00\x00\x00\x00'
# Writes the 8 bytes $1 (\xHH escapes) at the signature's offset 0x1A000 = 106496 of $2; $3 adds
# to dd's conv=.
patch_signature() { printf '%b' "$1" | dd of="$2" bs=1 seek=106496 count=8 conv="notrunc${3:-}" status=none; }

echo "making inputs in $work ($fs_type)"
head -c 16M /dev/urandom >"$work/image_16m.bin"
head -c 1G /dev/urandom >"$work/image_1g.bin"
head -c 200K /dev/urandom >"$work/image_200k.bin"
truncate -s 4G "$work/sparse_4g.bin"
for image in image_16m image_1g image_200k sparse_4g; do
    patch_signature "$tv_bytes" "$work/$image.bin"
done

# "median min max" of column $2 of the lines of file $1 whose first word is $3, divided by $4.
stats_of() {
    awk -v m="$3" -v c="$2" -v d="$4" '$1 == m {print $c / d}' "$1" | sort -g |
        awk '{v[NR] = $1} END {
            printf "%s %s %s\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR]
        }'
}

# --- start to first frame --------------------------------------------------------------------
echo "startup: $startup_rounds_n rounds"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
xvfb-run -a "$0" --startup-rounds "$startup_rounds_n" "$work/startup.txt"

# --- conversion --------------------------------------------------------------------------------
run_program() { "$bin/convert_bench" "$1" "$2" HF; }
# The same work by hand: the copy, its 8 bytes, the sync, and the copy read back past the cache and
# compared with what was written (which the cache still holds).
run_baseline() {
    run_unverified "$1" "$2" && dd if="$2" iflag=direct bs=4M status=none | cmp - "$2"
}
# Without the read-back: what the verification costs.
run_unverified() { cp "$1" "$2" && patch_signature "$hf_bytes" "$2" ,fsync; }
# The medium's floor: the same durable write, then one direct read of the copy, nothing compared.
run_floor() { run_unverified "$1" "$2" && dd if="$2" iflag=direct bs=8M of=/dev/null status=none; }
# Another build's conversion (BENCH_BEFORE).
run_before() { "$BENCH_BEFORE/convert_bench" "$1" "$2" HF; }

# convert_rounds IMAGE ROUNDS: "program|baseline|unverified microseconds" lines in
# $work/convert_IMAGE.txt
convert_rounds() {
    local source=$work/$1.bin out=$work/convert_$1.txt rounds=$2 r kind t0 order
    local kinds=(program baseline unverified floor)
    # Once untimed: both must produce the same bytes (and the source is cached for both after).
    run_program "$source" "$work/by_program.bin"
    run_baseline "$source" "$work/by_baseline.bin"
    cmp "$work/by_program.bin" "$work/by_baseline.bin"
    if [ -n "${BENCH_BEFORE:-}" ]; then
        kinds+=(before)
        run_before "$source" "$work/by_baseline.bin"
        cmp "$work/by_program.bin" "$work/by_baseline.bin"
    fi
    [ "$("$bin/check_bench" "$work/by_program.bin")" = "F452FF0000000000 HF" ]
    rm -f "$work/by_program.bin" "$work/by_baseline.bin"
    for ((r = 0; r < rounds; r++)); do
        # Each kind goes first, second and last in turn.
        order=("${kinds[@]:r%${#kinds[@]}}" "${kinds[@]:0:r%${#kinds[@]}}")
        for kind in "${order[@]}"; do
            # Nothing of the previous round may still be written back during this one.
            rm -f "$work/converted.bin"
            sync
            # Microseconds on the wall clock, read without starting a process.
            t0=${EPOCHREALTIME/./}
            "run_$kind" "$source" "$work/converted.bin"
            echo "$kind $((${EPOCHREALTIME/./} - t0))" >>"$out"
        done
    done
    rm -f "$work/converted.bin"
}
# The machine's load beside the figures: the rounds alternate, but a loaded disk widens them.
load_before=$(uptime)
echo "convert 16 MiB: $convert_small_rounds rounds"
convert_rounds image_16m "$convert_small_rounds"
echo "convert 1 GiB: $convert_large_rounds rounds"
convert_rounds image_1g "$convert_large_rounds"
load_after=$(uptime)

# --- check ---------------------------------------------------------------------------------------
echo "check: $check_rounds rounds"
for image in image_200k sparse_4g; do
    [ "$("$bin/check_bench" "$work/$image.bin")" = "1352FF0000000000 TV" ]
done
for ((r = 0; r < check_rounds; r++)); do
    order=(sparse_4g image_200k)
    ((r % 2)) && order=(image_200k sparse_4g)
    for image in "${order[@]}"; do
        t0=${EPOCHREALTIME/./}
        "$bin/check_bench" "$work/$image.bin" >/dev/null
        echo "$image $((${EPOCHREALTIME/./} - t0))" >>"$work/check.txt"
    done
done

# --- table ---------------------------------------------------------------------------------------
# row NAME UNIT FILE COLUMN PROGRAM BASELINE DIVISOR TARGET: medians of the program's and the
# baseline's lines, their ratio (program / baseline) against the target ("-": shown only), and
# each one's range.
row() {
    local p b
    p=$(stats_of "$3" "$4" "$5" "$7")
    b=$(stats_of "$3" "$4" "$6" "$7")
    awk -v n="$1" -v u="$2" -v p="$p" -v b="$b" -v t="$8" 'BEGIN {
        split(p, pv, " "); split(b, bv, " "); r = pv[1] / bv[1]
        f = u == "KiB" ? "%.0f" : "%.2f" # KiB are whole already; times have microseconds
        target = t == "-" ? "-" : sprintf("<= %.2f", t)
        holds = t == "-" ? "-" : (r <= t ? "yes" : "no")
        printf "| %s | " f " %s | " f " %s | %.3f | %s | %s | " f "-" f " | " f "-" f " |\n",
            n, pv[1], u, bv[1], u, r, target, holds, pv[2], pv[3], bv[2], bv[3]
    }'
}
s="$work/startup.txt"
fs_source=$(df --output=source "$work" | tail -n1)

echo
echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))," \
    "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
    "kernel $(uname -r); inputs on $fs_type ($fs_source), $base."
echo "Load (uptime) as the conversions began: ${load_before#*load average: }; as they ended:" \
    "${load_after#*load average: }."
echo "Rounds: startup $startup_rounds_n, convert 16 MiB $convert_small_rounds," \
    "convert 1 GiB $convert_large_rounds, check $check_rounds; medians; ratio = program / baseline."
echo
echo "| measure | program | baseline | ratio | target | holds | program range | baseline range |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
row "start to first frame (from process start)" ms "$s" 2 window bare 1 1.10
row "start to first frame (from main)" ms "$s" 3 window bare 1 1.10
row "peak RSS at first frame (getrusage)" KiB "$s" 4 window bare 1 1.05
row "peak RSS, whole process (time -f %M)" KiB "$s" 5 window bare 1 1.05
row "convert 1 GiB to HF (durable, read back)" ms "$work/convert_image_1g.txt" 2 program baseline 1000 1.00
row "convert 16 MiB to HF (durable, read back)" ms "$work/convert_image_16m.txt" 2 program baseline 1000 1.00
row "convert 1 GiB, vs. no read-back by hand" ms "$work/convert_image_1g.txt" 2 program unverified 1000 -
row "convert 16 MiB, vs. no read-back by hand" ms "$work/convert_image_16m.txt" 2 program unverified 1000 -
row "convert 1 GiB, vs. the medium's floor" ms "$work/convert_image_1g.txt" 2 program floor 1000 1.10
row "convert 16 MiB, vs. the medium's floor" ms "$work/convert_image_16m.txt" 2 program floor 1000 -
if [ -n "${BENCH_BEFORE:-}" ]; then
    row "before: convert 1 GiB, vs. the medium's floor" ms "$work/convert_image_1g.txt" 2 before floor 1000 -
    row "before: convert 16 MiB, vs. the medium's floor" ms "$work/convert_image_16m.txt" 2 before floor 1000 -
    row "convert 1 GiB, vs. before" ms "$work/convert_image_1g.txt" 2 program before 1000 -
    row "convert 16 MiB, vs. before" ms "$work/convert_image_16m.txt" 2 program before 1000 -
fi
row "check 4 GiB sparse vs 200 KiB" ms "$work/check.txt" 2 sparse_4g image_200k 1000 1.20
echo
echo "Baselines: startup_bench --bare (same widget tree, stock widgets, under xvfb-run -a);" \
    "cp SRC DST + 8 bytes at 0x1A000 by dd conv=notrunc,fsync, then the copy read back by" \
    "dd iflag=direct bs=4M into cmp with the copy (\"no read-back by hand\": without that step;" \
    "\"the medium's floor\": instead of it, the copy read once by dd iflag=direct bs=8M, nothing" \
    "compared);${BENCH_BEFORE:+ before: $BENCH_BEFORE/convert_bench;}" \
    "check_bench on the 200 KiB image."
echo "Process start is its fork (/proc/self/stat starttime, counted in 10 ms ticks); conversions and" \
    "checks are timed around the whole process (or cp + dd), warm page cache, after a sync."
echo
echo "Where the start-up time goes (medians, ms, from main):"
echo
echo "| phase | window | bare |"
echo "| --- | --- | --- |"
for phase in "6 QApplication (display, platform plugin)" "7 building the widgets" \
    "8 show() (layout, native window)" "9 painting the first frame"; do
    read -r w _ _ < <(stats_of "$s" "${phase%% *}" window 1)
    read -r b _ _ < <(stats_of "$s" "${phase%% *}" bare 1)
    printf '| %s | %.2f | %.2f |\n' "${phase#* }" "$w" "$b"
done
echo
for mode in window bare; do
    echo "Resident memory of startup_bench$([ $mode = bare ] && echo " --bare") at the first frame (one run):"
    tail -n +2 "$s.$mode"
    echo
done
