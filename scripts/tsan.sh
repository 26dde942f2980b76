#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer into build-tsan/ (or $TESSARO_TSAN_BUILD_DIR)
# and runs the core and pipeline tests under it, one log directory per test;
# prints every report grouped by its summary line and fails when there is one.
# Slow: run by hand, not in CI. Needs root for the tests that make a private
# network namespace of their own.
#   TESSARO_TSAN_LAB=1   the lab tests as well
#   TESSARO_TSAN_JOBS=N  tests at once (default: half the cores)
#   scripts/tsan.sh [REGEX]  only the chosen tests whose names match REGEX
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${TESSARO_TSAN_JOBS:-$((($(nproc) + 1) / 2))}"
only="${1:-.}"

if [ "$(id -u)" -ne 0 ]; then
    echo "Some tests build private network namespaces, which needs root. Run: sudo bash scripts/tsan.sh" >&2
    exit 1
fi
bash "$root/scripts/install-deps.sh"

# Left out: the widget tests (forms, dialogs, window, tree views; they run on
# one thread), the package check, and the lab unless asked for.
skip='^(package|test_main|gui_window_.*|gui_dialogs_.*|gui_fields_.*'
skip+='|core_tree_test_(device_tree_model|m7_tree_model|m7_sort_filter_proxy_model)'
skip+='|gui_forms_test_(general_conf_control|m7_form_layout_control|group_control|intensity_control|network_control|schedule_control|wifi_control))$'
labels=(-LE lab)
[ "${TESSARO_TSAN_LAB:-0}" = 0 ] || labels=()

# -O1 -g: line numbers in the reports at a fraction of the compile time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DTESSARO_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
cd "$build"
mapfile -t tests < <(ctest -N "${labels[@]}" -E "$skip" -R "$only" | sed -n 's/^ *Test *#[0-9]*: //p')
[ ${#tests[@]} -gt 0 ] || { echo "No test matches $only" >&2; exit 1; }
mapfile -t targets < <(printf '%s\n' "${tests[@]}" | sed 's/^fuzz_replay_/replay_fuzz_/')
cmake --build "$build" --parallel "$jobs" --target lampsim "${targets[@]}"

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
sup="$root/tests/sanitizers/tsan.supp"
run_one() {
    local name="$1" dir="$reports/$1"
    mkdir -p "$dir"
    # A report does not end the test; a child process (lampsim, a test run
    # again in its namespace) writes its reports beside the test's.
    # ignore_noninstrumented_modules: memcpy, realloc and the like called from
    # inside Qt or GLib work under those libraries' own locks, which TSan cannot
    # see; their accesses stay as unseen as the libraries' own code. Our code's
    # calls are still checked. die_after_fork=0: the certificate tests run
    # openssl through QProcess, which forks a process with threads.
    if TSAN_OPTIONS="suppressions=$sup:halt_on_error=0:report_signal_unsafe=0:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0:log_path=$dir/tsan" \
        QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 900 -R "^$name\$" >"$dir/ctest.log" 2>&1; then
        echo passed >"$dir/status"
    else
        echo failed >"$dir/status"
    fi
}
export -f run_one
export reports sup
printf '%s\n' "${tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
total=0
echo
echo "ThreadSanitizer: ${#tests[@]} tests"
for name in "${tests[@]}"; do
    dir="$reports/$name"
    n=$(cat "$dir"/tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
    total=$((total + n))
    result="$(cat "$dir/status")"
    [ "$result" = passed ] || status=1
    printf '  %-50s %-7s %s\n' "$name" "$result" "$([ "$n" = 0 ] || echo "$n reports")"
done
if [ "$total" -gt 0 ]; then
    status=1
    echo
    echo "Reports by kind and place (logs in $reports/NAME/tsan.PID):"
    cat "$reports"/*/tsan.* | grep '^SUMMARY: ThreadSanitizer' | sed 's/^SUMMARY: ThreadSanitizer: //' |
        sort | uniq -c | sort -rn
fi
echo "$total reports"
exit $status
