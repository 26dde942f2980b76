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
