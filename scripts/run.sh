#!/usr/bin/env bash
# Installs what is missing, builds, and shows the tool working on a simulated
# greenhouse: lampsim with its default fleet runs in a private network lab
# (tools/lab.sh), the tool in the lab's workstation namespace.
#
# It builds only what it runs: the tool and lampsim. With a display ($DISPLAY on
# a local X server socket, or $WAYLAND_DISPLAY) the window opens there and the
# lab ends when it is closed. Without one (CI, SSH without a local display) the
# tool runs under Xvfb, a screenshot of its window is written to screenshots/
# after the first scan, and the command ends by itself.
#
# Environment:
#   TESSARO_RUN_SECONDS         end after this many seconds, with a display or without
#                               (the screenshot then comes earlier when it must)
#   TESSARO_SCREENSHOT_SECONDS  wait before the screenshot without a display (default 8)
#   TESSARO_FLEET               fleet file for lampsim instead of the built-in fleet
#   TESSARO_LAMPSIM_ARGS        further lampsim options, e.g. "--reboot-seconds 5"
#   TESSARO_HEADLESS=1          use Xvfb and a screenshot even when a display is there
#   TESSARO_SCREENSHOT_GROUP    group selected for the screenshot without a display (default North)
#   TESSARO_SCREENSHOT_DIR      where the screenshot goes (default screenshots/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARO_BUILD_DIR:-$root/build}"

# ----- inside the workstation namespace -------------------------------------
if [ "${1:-}" = "--in-workstation" ]; then
    shift
    tool="$build/src/tessaro"

    # The X server's filesystem socket is reachable from any network namespace;
    # its abstract socket and TCP displays are not.
    display_usable() {
        [ -z "${TESSARO_HEADLESS:-}" ] || return 1
        if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/$WAYLAND_DISPLAY" ]; then
            return 0
        fi
        [ -n "${DISPLAY:-}" ] || return 1
        local d="${DISPLAY#unix}"
        [[ "$d" =~ ^:([0-9]+)(\.[0-9]+)?$ ]] || return 1
        [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ]
    }

    # Under sudo the window belongs to the user who asked for it.
    as_user=()
    if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
        as_user=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups --)
        if [ -z "${XAUTHORITY:-}" ] && [ -n "${SUDO_USER:-}" ]; then
            home="$(getent passwd "$SUDO_USER" | cut -d: -f6)"
            [ -f "$home/.Xauthority" ] && export XAUTHORITY="$home/.Xauthority"
        fi
        [ -n "${home:-}" ] && export HOME="$home"
        # The user's runtime folder: a tool the user already runs is found there.
        [ -d "/run/user/$SUDO_UID" ] && export XDG_RUNTIME_DIR="/run/user/$SUDO_UID"
    fi

    if display_usable; then
        echo "run.sh: opening the tool on ${WAYLAND_DISPLAY:-$DISPLAY}; close its window to end the demo."
        if [ -n "${TESSARO_RUN_SECONDS:-}" ]; then
            timeout "$TESSARO_RUN_SECONDS" "${as_user[@]}" "$tool" "$@" || true
        else
            "${as_user[@]}" "$tool" "$@"
        fi
        exit 0
    fi

    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${TESSARO_HEADLESS:-}" ]; then
        echo "run.sh: the display ${DISPLAY:-$WAYLAND_DISPLAY} cannot be reached from the lab's network namespace" \
            "(only a local X server socket in /tmp/.X11-unix or a Wayland socket can); using Xvfb instead."
    fi
    command -v Xvfb >/dev/null || { echo "run.sh: Xvfb is missing" >&2; exit 1; }
    n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    tool_pid=""
    trap 'kill $tool_pid $xvfb 2>/dev/null || true; wait 2>/dev/null || true' EXIT
    for _ in $(seq 1 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
    done
    [ -S "/tmp/.X11-unix/X$n" ] || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$n"
    unset WAYLAND_DISPLAY XAUTHORITY
    QT_QPA_PLATFORM=xcb "$tool" "$@" &
    tool_pid=$!
    wait_s="${TESSARO_SCREENSHOT_SECONDS:-8}"
    run_s="${TESSARO_RUN_SECONDS:-}"
    # A shorter run takes its screenshot early: two seconds before its end
    # leave time to select the group and take the picture.
    if [ -n "$run_s" ] && [ "$wait_s" -gt $((run_s - 2)) ]; then
        wait_s=$((run_s > 2 ? run_s - 2 : 0))
    fi
    started=$SECONDS
    echo "run.sh: no usable display; the tool runs under Xvfb on :$n, screenshot in ${wait_s} s."
    sleep "$wait_s"
    # The picture shows the light settings of a group: the tree takes the
    # focus (a click below its rows) and the typed name selects that group.
    wid=""
    if command -v xdotool >/dev/null; then
        wid="$(xdotool search --onlyvisible --name "Quorvane Tessaro" 2>/dev/null | head -n 1 || true)"
        if [ -n "$wid" ]; then
            xdotool mousemove --window "$wid" 280 700 click 1 || true
            xdotool type --delay 50 "${TESSARO_SCREENSHOT_GROUP:-North}" || true
            sleep 1
        fi
    fi
    shots="${TESSARO_SCREENSHOT_DIR:-$root/screenshots}"
    mkdir -p "$shots"
    shot="$shots/tessaro-$(date +%Y%m%d-%H%M%S).png"
    if ! kill -0 "$tool_pid" 2>/dev/null; then
        set +e
        wait "$tool_pid"
        echo "run.sh: the tool ended before the screenshot (status $?)" >&2
        exit 1
    fi
    # The window alone, not the whole screen around it.
    import -display ":$n" -window "${wid:-root}" "$shot"
    [ -n "${SUDO_UID:-}" ] && chown "$SUDO_UID:$SUDO_GID" "$shots" "$shot" 2>/dev/null || true
    echo "run.sh: screenshot of the window after the first scan, a group selected: $shot"
    if [ -n "$run_s" ]; then
        left=$((run_s - (SECONDS - started)))
        [ "$left" -le 0 ] || sleep "$left"
    fi
    exit 0
fi

# ----- on the machine: dependencies, build, lab ------------------------------
if [ "$(id -u)" -ne 0 ]; then
    echo "The demo builds a private network lab for the simulated lamps, which needs root." >&2
    echo "Run: sudo bash scripts/run.sh" >&2
    exit 1
fi
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" tessaro lampsim

sim_args="${TESSARO_LAMPSIM_ARGS:-}"
[ -n "${TESSARO_FLEET:-}" ] && sim_args="--fleet $TESSARO_FLEET $sim_args"
echo "run.sh: starting the simulated greenhouse (lampsim ${sim_args:-with its built-in fleet}) in lab demo-$$"
exec bash "$root/tools/lab.sh" run "demo-$$" --lampsim "$build/tools/lampsim/lampsim" --sim-args "$sim_args" \
    -- bash "$root/scripts/run.sh" --in-workstation "$@"
