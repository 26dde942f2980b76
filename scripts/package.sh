#!/usr/bin/env bash
# Builds the Debian package from the checkout: build/package/tessaro_<version>_<arch>.deb.
#
#   bash scripts/package.sh           install what is missing (scripts/install-deps.sh,
#                                     root or sudo when something is), build
#                                     (scripts/build.sh), then the package
#   bash scripts/package.sh --check   the package of the finished build in a
#                                     temporary folder, checked: the hardening of
#                                     the installed program (readelf: PIE, RELRO,
#                                     BIND_NOW, stack protector, fortified calls,
#                                     no RUNPATH), the same bytes from a second
#                                     package of the same build made after its
#                                     files were touched, lintian, the desktop
#                                     entry and AppStream validators on the
#                                     installed files, and a run of the
#                                     installed program as an ordinary user in
#                                     the lamp lab (tools/lab.sh), which must find
#                                     the simulated lamps, write its log file in
#                                     the user's home and close on SIGTERM (the
#                                     lab needs root; without it the check ends
#                                     with status 77, skipped)
#
# The build carries Debian's hardening flags (dpkg-buildflags, cmake/Hardening.cmake).
# Every file in the package has the time of the checkout's last commit
# (SOURCE_DATE_EPOCH, unless set already), so that packages of one commit
# have the same bytes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_BUILD_DIR:-$root/build}"
# The ordinary user the installed program runs as.
run_uid=65534

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

# The time of the last commit; the release date outside a git checkout.
source_date_epoch() {
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$root" log -1 --format=%ct
    else
        date -u -d "$(sed -n 's/^set(TESSARO_RELEASE_DATE \(.*\))$/\1/p' "$root/CMakeLists.txt") 12:00" +%s
    fi
}
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(source_date_epoch)}"

make_package() {
    local out="$1"
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out.log" 2>&1 \
        || { cat "$out.log" >&2; fail "cpack failed"; }
    local debs=("$out"/tessaro_*.deb)
    [ -f "${debs[0]}" ] || fail "cpack made no package in $out"
    echo "${debs[0]}"
}

# ----- inside the lab's workstation namespace --------------------------------
# Runs the program of the unpacked package as $run_uid until it has read a
# simulated lamp, then sends SIGTERM and expects status 0.
if [ "${1:-}" = "--run-in-workstation" ]; then
    work="$2"
    log="$work/tool.log"
    setpriv --reuid="$run_uid" --regid="$run_uid" --clear-groups -- \
        env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 \
        QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/tessaro" >"$log" 2>&1 &
    pid=$!
    found='\[DeviceManager\] Updated device: '
    for _ in $(seq 1 300); do
        grep -q "$found" "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "$found" "$log" || {
        kill -KILL "$pid" 2>/dev/null || true
        cat "$log" >&2
        fail "the installed program read no simulated lamp within 30 s"
    }
    kill -TERM "$pid"
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        cat "$log" >&2
        fail "the installed program did not end within 30 s of SIGTERM"
    fi
    set +e
    wait "$pid"
    status=$?
    set -e
    [ "$status" -eq 0 ] || { cat "$log" >&2; fail "the installed program ended with status $status after SIGTERM"; }
    exit 0
fi

if [ "${1:-}" != "--check" ]; then
    bash "$root/scripts/install-deps.sh"
    bash "$root/scripts/build.sh"
    mkdir -p "$build/package"
    deb="$(make_package "$build/package")"
    echo "package.sh: $deb"
    exit 0
fi

# ----- the check --------------------------------------------------------------
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli readelf cmp; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -x "$build/src/tessaro" ] || fail "no program in $build; build first"

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaro-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/deb"
deb="$(make_package "$work/deb")"
echo "package.sh: built $(basename "$deb")"

# Fields a package needs, dependencies computed from the program's libraries.
for field in Package Version Section Maintainer Description Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field field"
done
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "Depends lacks the Qt libraries: $(dpkg-deb -f "$deb" Depends)"
# Every installation makes its own certificate and key; none may come with the package.
if dpkg-deb -c "$deb" | grep -Ei 'certificates|\.(crt|key|pem)$'; then
    fail "the package ships a certificate or key"
fi

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    # lintian does not want root; it only reads the package.
    as_user=(setpriv --reuid="$run_uid" --regid="$run_uid" --clear-groups -- env HOME="$work")
    chmod -R a+rX "$work/deb"
fi
"${as_user[@]}" lintian --fail-on error "$deb" || fail "lintian reports errors"
echo "package.sh: lintian reports no errors"

dpkg-deb -x "$deb" "$work/root"

# Hardening, read from the installed program as hardening-check reads it.
program="$work/root/usr/bin/tessaro"
readelf -hW "$program" | grep -Eq 'Type: +DYN' || fail "the program is not position-independent (ELF type)"
dynamic="$(readelf -dW "$program")"
grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "the program is not a PIE: $(grep FLAGS <<<"$dynamic")"
grep -Eq '\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b' <<<"$dynamic" \
    || fail "the program is not linked with -z now (no BIND_NOW): $(grep FLAGS <<<"$dynamic")"
if grep -E '\((RUNPATH|RPATH)\)' <<<"$dynamic"; then
    fail "the installed program has a RUNPATH or RPATH"
fi
readelf -lW "$program" | grep -q GNU_RELRO || fail "the program has no RELRO segment (-z relro)"
symbols="$(readelf --dyn-syms -W "$program")"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the program is built without the stack protector"
grep -Eq '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "the program calls no fortified functions (_FORTIFY_SOURCE)"
if command -v hardening-check >/dev/null; then
    hardening-check "$program" >&2 || fail "hardening-check fails"
fi
echo "package.sh: the installed program is a PIE with RELRO and BIND_NOW, stack protector and fortified calls, and no RUNPATH"

# The manual page names every option the program prints. Printing opens no
# window and sends nothing; without a display variable nothing could open anyway.
help="$(env -i PATH=/usr/bin:/bin "$program" --help)" || fail "tessaro --help failed"
manual="$(zcat "$work/root/usr/share/man/man1/tessaro.1.gz")"
for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
    grep -qF -- "${option//-/\\-}" <<<"$manual" || fail "the manual page does not name $option"
done
echo "package.sh: the manual page names every option of tessaro --help"

# Reproducible: a package of the same build made later, after its files were
# touched, from its own staging folder, has the same bytes.
sleep 1
find "$build/src/tessaro" "$build/dist" -type f -exec touch {} +
mkdir "$work/deb2"
deb2="$(make_package "$work/deb2")"
cmp "$deb" "$deb2" >&2 || fail "two packages of the same build differ"
echo "package.sh: a second package of the same build has the same bytes (SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH)"
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "desktop-file-validate failed"
appstreamcli validate --no-net --explain "$work"/root/usr/share/metainfo/*.metainfo.xml \
    || fail "appstreamcli validate failed"
appstreamcli validate-tree --no-net "$work/root" >/dev/null || fail "appstreamcli validate-tree failed"
echo "package.sh: the desktop entry and the AppStream metadata validate"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: running the installed program needs root (the lamp lab)"
    exit 77
fi
mkdir -p "$work/home" "$work/runtime"
chown "$run_uid:$run_uid" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
find "$work/root" | sort >"$work/before"
TESSARO_BUILD_DIR="$build" bash "$root/tools/lab.sh" run "package-$$" -- \
    bash "$root/scripts/package.sh" --run-in-workstation "$work"
log="$work/tool.log"
for line in '[MainWindow] Window initialization finished' '[UdpReader] Listening on port 50632' \
    'Received SIGTERM, closing the window' '[DeviceManager] Stopping threadpool'; do
    grep -qF "$line" "$log" || { cat "$log" >&2; fail "the installed program did not log: $line"; }
done
if grep -F 'Could not register font' "$log"; then
    fail "the installed program did not find its resources"
fi
# The log file: the console's lines, time-stamped, in the user's state folder.
state_log="$work/home/.local/state/tessaro/tessaro.log"
[ -f "$state_log" ] || { cat "$log" >&2; fail "no log file $state_log"; }
[ "$(stat -c '%a %u' "$state_log")" = "600 $run_uid" ] || fail "the log file is not the user's alone: $(stat -c '%a %U' "$state_log")"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) \[UdpReader\] Listening on port 50632' \
    "$state_log" || { cat "$state_log" >&2; fail "the log file lacks the time-stamped console lines"; }
find "$work/root" | sort >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the installed program wrote into its installation"
# Once the OTA server makes its pair, an ordinary user's lives in the user's data folder.
if grep -qa TESSARO_CERTIFICATES_DIR "$work/root/usr/bin/tessaro"; then
    key="$work/home/.local/share/tessaro/certificates/orvex-ota.key"
    [ -f "$key" ] || { cat "$log" >&2; fail "no key in $key"; }
    [ "$(stat -c '%a %u' "$key")" = "600 $run_uid" ] || fail "the key is not the user's alone: $(stat -c '%a %U' "$key")"
fi
echo "package.sh: the installed program ran as an ordinary user, found its resources and the simulated lamps," \
    "and closed on SIGTERM with status 0"
