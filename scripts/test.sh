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
bash "$root/scripts/build.sh"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"

# Second pass: the lab and core tests again, built with the address and
# undefined-behaviour sanitizers into build-asan/ (or $TESSARO_SANITIZER_BUILD_DIR).
# TESSARO_SANITIZER_PASS=0 skips it for quick local runs; TESSARO_SANITIZER_TESTS=all
# runs the whole suite under the sanitizers. Building a second tree takes
# longer than the 30 minutes CI has on a 2-core machine, so below 4 cores the
# pass runs only when asked for (TESSARO_SANITIZER_PASS=1).
pass="${TESSARO_SANITIZER_PASS:-auto}"
if [ "$pass" = auto ]; then
    if [ "$(nproc)" -ge 4 ]; then pass=1; else pass=0; fi
    [ "$pass" = 1 ] || echo "Sanitizer pass left out on $(nproc) cores; TESSARO_SANITIZER_PASS=1 runs it."
fi
[ "$pass" != 0 ] || exit 0
san="${TESSARO_SANITIZER_BUILD_DIR:-$root/build-asan}"
# Left out by default: the widget tests (forms, dialogs, window, tree views) and the package check.
san_skip='^(package|test_app|test_dialogs|test_main|formlayout_.*|m7_controlforms_.*|m7_test_(ui|status_manager|treeview|m7proxymodel)|generic_test_treeview)$'
[ "${TESSARO_SANITIZER_TESTS:-}" != all ] || san_skip='^$'
# -O1 -g1: line numbers in the reports at a fraction of the compile time.
cmake -S "$root" -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=None -DTESSARO_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-O1 -g1 -fno-sanitize-recover=undefined" >/dev/null
if [ "$san_skip" = '^$' ]; then
    cmake --build "$san" --parallel "$(nproc)"
else
    mapfile -t targets < <(cd "$san" && ctest -N -E "$san_skip" | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/^fuzz_replay_/replay_fuzz_/')
    cmake --build "$san" --parallel "$(nproc)" --target lampsim "${targets[@]}"
fi
# Reports go to files as well, so that one from a child process (lampsim, a
# re-executed test in its namespace) fails the pass even when its exit status is lost.
reports="$(mktemp -d /tmp/tessaro-sanitizer.XXXXXX)"
trap 'rm -rf "$reports"' EXIT
sup="$root/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$sup/ubsan.supp:log_path=$reports/ubsan"
cd "$san"
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -E "$san_skip" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
exit $status
