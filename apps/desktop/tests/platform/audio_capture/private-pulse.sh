#!/bin/sh
# Runs a command next to a PulseAudio daemon of its own, for tests that record (the shell form of
# private_pulse.h):
#
#   private-pulse.sh DIR COMMAND [ARGS...]
#
# DIR (made if absent) holds the daemon's runtime folder DIR/run, its log DIR/pulseaudio.log and the
# microphone's FIFO DIR/mic.fifo. The daemon has a null sink "desk" as the default output (play into it with
# `paplay --device=desk`, it is captured from "desk.monitor") and a pipe source "mic" as the default input
# (write 16 kHz mono s16le PCM into DIR/mic.fifo). COMMAND runs with XDG_RUNTIME_DIR=DIR/run, so the programs
# it starts use this daemon. The script ends with COMMAND's status; the daemon is stopped on every way out: at
# the end, on SIGINT/SIGTERM (COMMAND is ended too), and, when this script is killed outright, by a watchdog
# that ends the daemon once the script is gone.
set -u
[ $# -ge 2 ] || { echo "usage: $0 DIR COMMAND [ARGS...]" >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir/run" || exit 1
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run"
unset PULSE_SERVER

HOME="$dir" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no \
  --load=module-native-protocol-unix --load="module-null-sink sink_name=desk" \
  </dev/null >"$dir/pulseaudio.log" 2>&1 &
daemon=$!
script=$$
(while kill -0 "$script" 2>/dev/null; do sleep 1; done; kill "$daemon" 2>/dev/null) >/dev/null 2>&1 &
watchdog=$!
command_pid=

stop() {
  [ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  kill "$watchdog" 2>/dev/null
}
trap 'stop; exit 143' TERM
trap 'stop; exit 130' INT

# Ready once it answers (bounded: a daemon that cannot start fails the run).
tries=0
until timeout 5 pactl info >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -ge 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "private-pulse: the daemon did not start; see $dir/pulseaudio.log" >&2
    stop
    exit 1
  fi
  sleep 0.1
done
# The module makes the FIFO itself (one made beforehand makes it fail to load).
rm -f "$dir/mic.fifo"
if ! timeout 20 pactl load-module module-pipe-source source_name=mic file="$dir/mic.fifo" \
       format=s16le rate=16000 channels=1 >/dev/null ||
   ! timeout 20 pactl set-default-sink desk || ! timeout 20 pactl set-default-source mic; then
  echo "private-pulse: setting up the devices failed" >&2
  stop
  exit 1
fi

"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
stop
exit $status
