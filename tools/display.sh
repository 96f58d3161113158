# Sourced by the scripts that need a private virtual display:
#   start_display    starts Xvfb with GLX on a free display number, sets DISPLAY
#   stop_display     stops that Xvfb, and only that one
# The screen is the program's own size, so a full-screen request fits it.

start_display() {
    display_fifo=$(mktemp -u)
    mkfifo "$display_fifo"
    Xvfb -displayfd 3 -screen 0 640x480x24 +extension GLX -nolisten tcp -noreset \
        3>"$display_fifo" >/dev/null 2>&1 &
    display_pid=$!
    read -r display_number <"$display_fifo" || true
    rm -f "$display_fifo"
    if [ -z "${display_number:-}" ]; then
        echo "cannot start Xvfb" >&2
        return 1
    fi
    export DISPLAY=":$display_number"
}

stop_display() {
    if [ -n "${display_pid:-}" ]; then
        kill "$display_pid" 2>/dev/null || true
        wait "$display_pid" 2>/dev/null || true
        display_pid=""
    fi
}
