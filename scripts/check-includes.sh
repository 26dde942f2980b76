#!/usr/bin/env bash
# The include rule between the folders under src/: the core library includes
# nothing of the GUI, and the field widgets nothing of the forms, the window or
# the lamps. One line per offending include; exit 1 when there is any.
# Usage: scripts/check-includes.sh [source tree root, default: this checkout]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
[ -d src ] || { echo "check-includes: no src/ under $root" >&2; exit 2; }

status=0
# folder, pattern of included paths it must not name, what the rule says
check() {
    local folder="$1" forbidden="$2" rule="$3" hit file line path
    [ -d "$folder" ] || return 0
    while IFS= read -r hit; do
        file="${hit%%:*}"
        line="${hit#*:}"
        line="${line%%:*}"
        path="$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">].*/\1/' <<<"$hit")"
        echo "$file:$line: includes \"$path\": $rule"
        status=1
    done < <(grep -rnE --include='*.h' --include='*.cpp' \
        "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($forbidden)" "$folder" | sort || true)
}

check src/core 'gui/' "files under src/core/ must not include anything under gui/"
check src/gui/fields 'gui/forms/|gui/window/|core/lamps/' \
    "field widgets must not include gui/forms/, gui/window/ or core/lamps/"

[ "$status" -eq 0 ] && echo "check-includes: the include rule holds"
exit "$status"
