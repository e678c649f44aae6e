# shellcheck shell=bash disable=SC2034
# Shared settings and helpers of the virtual-audio harness scripts (sourced, not run).
#
# The harness is one PulseAudio daemon in user mode with two null sinks at the capture rate:
# "feed" (its monitor is the default source, so whatever is played into it is what programs
# capture) and "out" (the default sink; its monitor is what programs played). Clients find the
# daemon through $AUDIO_HARNESS_DIR/native and, unless AUDIO_HARNESS_SYSTEM_SOCKET=0, through
# /run/pulse/native, so a program under test needs no environment at all.

AUDIO_DIR=${AUDIO_HARNESS_DIR:-/tmp/audio-harness}
AUDIO_RATE=${AUDIO_HARNESS_RATE:-11025}
AUDIO_SERVER=unix:$AUDIO_DIR/native
AUDIO_SYSTEM_SOCKET=/run/pulse/native
AUDIO_PIDFILE=$AUDIO_DIR/pulseaudio.pid
AUDIO_FEEDERS=$AUDIO_DIR/feeders.pid

# True when PID is a live pulseaudio started with this harness's configuration file.
audio_is_our_daemon() {
  local pid=$1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$AUDIO_DIR/harness.pa"
}

# True when a PulseAudio server answers at the given server address.
audio_answers() {
  timeout 3 pactl --server="$1" info >/dev/null 2>&1
}

# Serialises start and stop of the harness. The lock is on fd 9, which the daemon must not inherit.
audio_lock() {
  mkdir -p "$AUDIO_DIR"
  exec 9>"$AUDIO_DIR/lock"
  flock -w 60 9
}

# Waits until PID has gone, up to $2 tenths of a second; true when it has.
audio_wait_gone() {
  local pid=$1 n=$2
  while [ "$n" -gt 0 ]; do
    [ -e "/proc/$pid" ] || return 0
    # A zombie child of ours counts as gone.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.1
    n=$((n - 1))
  done
  [ ! -e "/proc/$pid" ]
}
