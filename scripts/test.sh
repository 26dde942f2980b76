#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, widget and lab tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_BUILD_DIR:-$root/build}"

if [ "$(id -u)" -ne 0 ]; then
    echo "The tests build private network namespaces for the simulated lamps, which needs root." >&2
    echo "Run: sudo bash scripts/test.sh" >&2
    exit 1
fi

bash "$root/scripts/install-deps.sh"
# Line tables are enough for test failures and sanitizer reports, and compile
# a fifth faster than full debug information.
TESSARO_DEBUG_INFO="${TESSARO_DEBUG_INFO:--g1}" bash "$root/scripts/build.sh"

cores="$(nproc)"
# Most tests spend their time waiting for simulated lamps, not computing: on a
# small machine several run per core.
if [ "$cores" -ge 8 ]; then jobs="$cores"; else jobs=$((cores * 3 > 8 ? 8 : cores * 3)); fi
jobs="${TESSARO_TEST_JOBS:-$jobs}"

# Second pass: the lab and core tests again, built with the address and
# undefined-behaviour sanitizers into build-asan/ (or $TESSARO_SANITIZER_BUILD_DIR).
# TESSARO_SANITIZER_PASS=0 skips it for quick local runs; TESSARO_SANITIZER_TESTS=all
# runs the whole suite under the sanitizers. The sanitizer tree is built at low
# priority while the first pass runs, which mostly waits.
pass="${TESSARO_SANITIZER_PASS:-1}"
san="${TESSARO_SANITIZER_BUILD_DIR:-$root/build-asan}"
# Left out by default: the widget tests (forms, dialogs, window, tree views), the package check
# and the run command's check.
san_skip='^(package|run_script|test_main|gui_window_.*|gui_dialogs_.*|gui_fields_.*|gui_forms_.*'
san_skip+='|core_tree_test_(device_tree_model|m7_tree_model|m7_sort_filter_proxy_model))$'
[ "${TESSARO_SANITIZER_TESTS:-}" != all ] || san_skip='^$'
san_build_pid=""
san_log="$(mktemp /tmp/tessaro-sanitizer-build.XXXXXX)"
reports="$(mktemp -d /tmp/tessaro-sanitizer.XXXXXX)"
cleanup() {
    [ -z "$san_build_pid" ] || kill "$san_build_pid" 2>/dev/null || true
    rm -rf "$reports" "$san_log"
}
trap cleanup EXIT
if [ "$pass" != 0 ]; then
    # -O1 -g1: line numbers in the reports at a fraction of the compile time.
    cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=None -DTESSARO_SANITIZE=address,undefined \
        -DCMAKE_CXX_FLAGS="-O1 -g1 -fno-sanitize-recover=undefined" >/dev/null
    targets=()
    if [ "$san_skip" != '^$' ]; then
        mapfile -t targets < <(cd "$san" && ctest -N -E "$san_skip" | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/^fuzz_replay_/replay_fuzz_/')
        targets=(--target lampsim "${targets[@]}")
    fi
    nice -n 15 cmake --build "$san" --parallel "$cores" "${targets[@]}" >"$san_log" 2>&1 &
    san_build_pid=$!
fi

cd "$build"
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@" || status=$?
[ "$pass" != 0 ] || exit $status

echo "Waiting for the sanitizer build in $san"
if ! wait "$san_build_pid"; then
    san_build_pid=""
    tail -n 100 "$san_log" >&2
    echo "The sanitizer build failed." >&2
    exit 1
fi
san_build_pid=""
# Reports go to files as well, so that one from a child process (lampsim, a
# re-executed test in its namespace) fails the pass even when its exit status is lost.
sup="$root/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$sup/ubsan.supp:log_path=$reports/ubsan"
cd "$san"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs" --timeout 600 -E "$san_skip" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
exit $status
