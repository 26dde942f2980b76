#!/usr/bin/env bash
# Builds the Debian package from the checkout: build/package/tessaro_<version>_<arch>.deb.
#
#   bash scripts/package.sh           install what is missing (scripts/install-deps.sh,
#                                     root or sudo when something is), build
#                                     (scripts/build.sh), then the package
#   bash scripts/package.sh --check   the package of the finished build in a
#                                     temporary folder, checked: lintian, the
#                                     desktop entry and AppStream validators on
#                                     the installed files, and a run of the
#                                     installed program as an ordinary user in
#                                     the lamp lab (tools/lab.sh), which must find
#                                     the simulated lamps and close on SIGTERM
#                                     (the lab needs root; without it the check
#                                     ends with status 77, skipped)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_BUILD_DIR:-$root/build}"
# The ordinary user the installed program runs as.
run_uid=65534

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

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
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli; do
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
