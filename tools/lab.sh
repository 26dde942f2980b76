#!/usr/bin/env bash
# The lamp lab: two private network namespaces joined by a veth pair.
#
#   workstation  tsr-NAME-ws   ws0  NET.0.1/16, default route via NET.0.2
#   greenhouse   tsr-NAME-gh   gh0  NET.0.2/16 + one /32 per lamp address (put there by lampsim)
#
# The tool runs in the workstation, lampsim in the greenhouse. Nothing here
# touches the machine's own network namespace: the veth pair is created inside
# the workstation namespace with its peer placed straight into the greenhouse.
#
#   lab.sh up NAME [--net A.B]                 create (idempotent)
#   lab.sh ws NAME CMD...                      run CMD in the workstation
#   lab.sh gh NAME CMD...                      run CMD in the greenhouse
#   lab.sh sim NAME [LAMPSIM ARGS...]          start lampsim in the greenhouse (background), wait until ready
#   lab.sh down NAME                           stop what runs inside, remove both namespaces (idempotent)
#   lab.sh run NAME [--net A.B] [--lampsim PATH] [--sim-args "ARGS"] -- CMD...
#                                              up + sim + CMD in the workstation + down, also on error or signal;
#                                              exits with CMD's status
#
# Files of a lab live in $LAB_DIR (/tmp/tessaro-lab/NAME): journal.jsonl, control.sock,
# ready.json, lampsim.log. Commands started by `run` (and `ws`) see LAB_NAME, LAB_DIR,
# LAB_NET, LAB_WS_ADDR, LAB_GH_ADDR, LAMPSIM_BIN, LAMPSIM_CONTROL and LAMPSIM_JOURNAL.
# lampsim is looked for in $LAMPSIM, then $TESSARO_BUILD_DIR/tools/lampsim, then build/tools/lampsim.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "lab.sh: $*" >&2
    exit 2
}

usage() {
    # The comment block at the top of this file, without its first line.
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2
    exit 2
}

[ $# -ge 2 ] || usage
verb="$1"
name="$2"
shift 2
[[ "$name" =~ ^[A-Za-z0-9_.-]{1,40}$ ]] || die "NAME must be 1-40 of A-Z a-z 0-9 _ . -"
[ "$(id -u)" -eq 0 ] || die "the lab needs root (network namespaces)"
command -v ip >/dev/null || die "ip (iproute2) is missing"

ws="tsr-$name-ws"
gh="tsr-$name-gh"
dir="/tmp/tessaro-lab/$name"
net="${LAB_NET:-10.77}"

find_lampsim() {
    local c
    for c in "${LAMPSIM:-}" "${TESSARO_BUILD_DIR:-}/tools/lampsim/lampsim" "$root/build/tools/lampsim/lampsim"; do
        if [ -n "$c" ] && [ -x "$c" ]; then
            echo "$c"
            return 0
        fi
    done
    return 1
}

exists() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$1"
}

lab_env() {
    local bin
    bin="$(find_lampsim || true)"
    echo env LAB_NAME="$name" LAB_DIR="$dir" LAB_NET="$net" LAB_WS_ADDR="$net.0.1" LAB_GH_ADDR="$net.0.2" \
        LAMPSIM_BIN="$bin" LAMPSIM_CONTROL="$dir/control.sock" LAMPSIM_JOURNAL="$dir/journal.jsonl"
}

do_up() {
    if exists "$ws" && exists "$gh" && ip -n "$ws" link show ws0 >/dev/null 2>&1; then
        mkdir -p "$dir"
        return 0
    fi
    do_down
    mkdir -p "$dir"
    ip netns add "$ws"
    ip netns add "$gh"
    ip -n "$ws" link set lo up
    ip -n "$gh" link set lo up
    ip -n "$ws" link add ws0 type veth peer name gh0 netns "$gh"
    ip -n "$ws" addr add "$net.0.1/16" brd + dev ws0
    ip -n "$gh" addr add "$net.0.2/16" brd + dev gh0
    ip -n "$ws" link set ws0 up
    ip -n "$gh" link set gh0 up
    # Broadcasts to 255.255.255.255 and the tool's route to 10.255.255.255 need a default route.
    ip -n "$ws" route add default via "$net.0.2"
    echo "$net" >"$dir/net"
}

kill_inside() {
    local ns="$1" pids pid i
    exists "$ns" || return 0
    pids="$(ip netns pids "$ns" 2>/dev/null || true)"
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for i in $(seq 1 50); do
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        [ -n "$pids" ] || return 0
        sleep 0.1
    done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
}

do_down() {
    kill_inside "$ws"
    kill_inside "$gh"
    if exists "$ws"; then ip netns del "$ws" || true; fi
    if exists "$gh"; then ip netns del "$gh" || true; fi
    if [ -z "${LAB_KEEP:-}" ]; then rm -rf "$dir"; fi
}

start_sim() {
    local bin="$1" i
    shift
    rm -f "$dir/ready.json" "$dir/control.sock"
    ip netns exec "$gh" "$bin" --iface gh0 --net "$net" --journal "$dir/journal.jsonl" \
        --control "$dir/control.sock" --ready-file "$dir/ready.json" "$@" >"$dir/lampsim.log" 2>&1 &
    sim_pid=$!
    echo "$sim_pid" >"$dir/lampsim.pid"
    for i in $(seq 1 300); do
        if [ -s "$dir/ready.json" ]; then
            return 0
        fi
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            echo "lab.sh: lampsim did not start:" >&2
            cat "$dir/lampsim.log" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "lab.sh: lampsim not ready after 30 s" >&2
    return 1
}

stop_pid() {
    local pid="$1" i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

case "$verb" in
up)
    while [ $# -gt 0 ]; do
        case "$1" in
        --net) net="$2"; shift 2 ;;
        *) die "unknown option $1" ;;
        esac
    done
    do_up
    ;;
ws | gh)
    [ $# -ge 1 ] || usage
    ns="$ws"
    [ "$verb" = gh ] && ns="$gh"
    exists "$ns" || die "lab $name is not up"
    [ -f "$dir/net" ] && net="$(cat "$dir/net")"
    # shellcheck disable=SC2046
    exec ip netns exec "$ns" $(lab_env) "$@"
    ;;
sim)
    exists "$gh" || die "lab $name is not up"
    [ -f "$dir/net" ] && net="$(cat "$dir/net")"
    bin="$(find_lampsim)" || die "lampsim not found (build it, or set LAMPSIM)"
    start_sim "$bin" "$@"
    cat "$dir/ready.json"
    ;;
down)
    do_down
    ;;
run)
    bin=""
    sim_args=""
    while [ $# -gt 0 ]; do
        case "$1" in
        --net) net="$2"; shift 2 ;;
        --lampsim) bin="$2"; shift 2 ;;
        --sim-args) sim_args="$2"; shift 2 ;;
        --) shift; break ;;
        *) die "unknown option $1 (the command follows --)" ;;
        esac
    done
    [ $# -ge 1 ] || usage
    [ -n "$bin" ] && LAMPSIM="$bin"
    bin="$(find_lampsim)" || die "lampsim not found (build it, or pass --lampsim)"
    LAMPSIM="$bin"
    sim_pid=""
    cmd_pid=""
    cleanup() {
        trap - EXIT INT TERM HUP
        stop_pid "$cmd_pid"
        stop_pid "$sim_pid"
        do_down
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    do_down
    do_up
    read -r -a extra <<<"$sim_args"
    start_sim "$bin" "${extra[@]}" || exit 1
    # In the background, so that a signal to this script is handled at once.
    # shellcheck disable=SC2046
    ip netns exec "$ws" $(lab_env) "$@" &
    cmd_pid=$!
    set +e
    wait "$cmd_pid"
    rc=$?
    set -e
    cmd_pid=""
    if [ "$rc" -ne 0 ] && [ -s "$dir/lampsim.log" ]; then
        echo "lab.sh: command exited with $rc; lampsim log:" >&2
        tail -n 20 "$dir/lampsim.log" >&2
    fi
    exit "$rc"
    ;;
*)
    usage
    ;;
esac
