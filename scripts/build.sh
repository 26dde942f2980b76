#!/usr/bin/env bash
# Configures and builds into build/ (or $TESSARO_BUILD_DIR): everything, or
# only the targets given (scripts/build.sh tessaro lampsim).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_BUILD_DIR:-$root/build}"
flags=()
# TESSARO_DEBUG_INFO=-g1 (line tables only) compiles faster than full debug information.
[ -z "${TESSARO_DEBUG_INFO:-}" ] || flags+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 ${TESSARO_DEBUG_INFO} -DNDEBUG")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TESSARO_BUILD_TYPE:-RelWithDebInfo}" "${flags[@]}" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"

# The OTA file server's certificate and key for this build tree, beside the
# program: made once, never committed or shipped; the key is readable by its
# owner only (under sudo: the user who asked for the build).
certs="$build/src/certificates"
if [ ! -e "$certs/orvex-ota.crt" ] && [ ! -e "$certs/orvex-ota.key" ]; then
    mkdir -p "$certs"
    chmod 700 "$certs"
    (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
        -subj "/O=Tessaro/CN=Tessaro OTA server $(hostname)" \
        -addext "basicConstraints=critical,CA:FALSE" -addext "extendedKeyUsage=serverAuth" \
        -keyout "$certs/orvex-ota.key" -out "$certs/orvex-ota.crt" 2>/dev/null)
    chmod 600 "$certs/orvex-ota.key"
    chmod 644 "$certs/orvex-ota.crt"
fi
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    chown -R "$SUDO_UID:$SUDO_GID" "$certs"
fi
