#!/bin/sh
# Runs a command on a private virtual display of its own, started for it
# and stopped after it, so that tests run side by side share no display,
# no keyboard and no windows.
#   tests/on_own_display.sh command [argument ...]
. "$(dirname "$0")/../tools/display.sh"
trap 'stop_display; exit 129' HUP
trap 'stop_display; exit 130' INT
trap 'stop_display; exit 143' TERM
start_display || exit 1
"$@"
status=$?
stop_display
exit "$status"
