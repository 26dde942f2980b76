#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) into build-fuzz/ and runs each for FUZZ_SECONDS (600) on its
# corpus, with the dictionary where one exists. New inputs go to
# build-fuzz/corpus/NAME; crashes, leaks and time-outs stop the run with the
# input written to build-fuzz/artifacts/. Usage: scripts/fuzz.sh [NAME...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-600}"

bash "$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_FUZZ=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$root"/tests/fuzz/fuzz_*.cpp; do
        n="$(basename "$f" .cpp)"
        targets+=("${n#fuzz_}")
    done
fi
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/artifacts"
run_target() {
    local t="$1" corpus="$build/corpus/$1" log="$build/fuzz_$1.log" dict=()
    mkdir -p "$corpus"
    for d in "$root/tests/fuzz/dict/$t.dict" "$root/tests/fuzz/dict/xml.dict"; do
        if [ -f "$d" ]; then dict=(-dict="$d"); break; fi
    done
    # -timeout: seconds per input; a quadratic path on a 64 KiB input shows as a time-out.
    if "$build/tests/fuzz/fuzz_$t" "$corpus" "$root/tests/fuzz/corpus/$t" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=1100000 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/${t}-" >"$log" 2>&1; then
        echo ok >"$log.status"
    else
        echo failed >"$log.status"
    fi
}

# All targets at once, one process each (FUZZ_PARALLEL=0 runs them one by one).
pids=()
for t in "${targets[@]}"; do
    if [ "${FUZZ_PARALLEL:-1}" = 0 ]; then run_target "$t"; else run_target "$t" & pids+=($!); fi
done
[ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"

status=0
for t in "${targets[@]}"; do
    log="$build/fuzz_$t.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
    slowest=$(grep -o 'stat::slowest_unit_time_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    if [ "$(cat "$log.status")" = ok ]; then
        echo "fuzz_$t: ${seconds}s, $execs executions, coverage $cov edges, slowest input ${slowest}s"
    else
        echo "fuzz_$t: FAILED after $execs executions, see $log"
        status=1
    fi
done
# The grown corpus through the ordinary build's replay programs (no
# sanitizers, optimised): the slowest input, for the 100 ms goal.
replay_dir="${TESSARO_BUILD_DIR:-$root/build}/tests/fuzz"
for t in "${targets[@]}"; do
    if [ -x "$replay_dir/replay_fuzz_$t" ]; then
        echo "fuzz_$t corpus: $("$replay_dir/replay_fuzz_$t" "$build/corpus/$t" 2>/dev/null | tail -n 1)"
    fi
done
exit $status
