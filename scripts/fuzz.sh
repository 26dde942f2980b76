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
status=0
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    dict=()
    for d in "$root/tests/fuzz/dict/$t.dict" "$root/tests/fuzz/dict/xml.dict"; do
        if [ -f "$d" ]; then dict=(-dict="$d"); break; fi
    done
    # -timeout: seconds per input; a quadratic path on a 64 KiB input shows as a time-out.
    log="$build/fuzz_$t.log"
    if ! "$build/tests/fuzz/fuzz_$t" "$corpus" "$root/tests/fuzz/corpus/$t" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=1100000 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/${t}-" >"$log" 2>&1; then
        echo "fuzz_$t: FAILED, see $log"
        status=1
    fi
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
    echo "fuzz_$t: ${seconds}s, $execs executions, coverage $cov edges"
done
exit $status
