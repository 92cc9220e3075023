# shellcheck shell=bash
# How scripts/run ends what it started, sourced by it (and by its test): the
# same order at Ctrl-C and for what a killed run left behind. The app goes
# first, alone, and its quit is waited for (the quit still talks to the
# helper, the store and its bus, and the display it draws on); then the rest,
# the last started first.
#
# A process counts as ended once /proc has no entry for its pid, the entry is
# another process's (another start time), or it is a zombie: it has exited
# and only waits for its parent, or init, to collect it.
#
# Needs: `as_root`, the array that runs a command as root (empty when this
# shell is root); `say`, which prints a line.
# shellcheck disable=SC2154

# The start time of a process as /proc has it (field 22), or nothing.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  printf '%s' "${20}"
}

# Whether process $1 (started at $2, when given) has ended.
ended() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  local started="${2:-}"
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  case "$1" in Z | X | x) return 0 ;; esac
  [ -z "$started" ] || [ "${20}" = "$started" ] || return 0
  return 1
}

# Waits up to $2 tenths of a second for process $1 (started at $3) to end.
await_end() {
  local waited=0
  while ! ended "$1" "${3:-}"; do
    [ "$waited" -lt "$2" ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# The app (the process named Wrenfield, not a zombie) in process group $1,
# found by name and group: the app makes itself undumpable, so its
# executable's link cannot be read.
app_in_group() {
  pgrep -x -g "$1" -r R,S,D,T,t,W,I,P Wrenfield | head -n 1 | grep .
}

# Ends the processes named by "kind pid start-time" entries, given in the
# order they were started: each only while it is still the process that
# was started. A "group" entry is a whole process group (a session: the
# app's with its bus, keyring and desktop, the display, the VNC server),
# ended at once; any other is the one process.
stop_in_order() {
  local entry kind pid started app i
  local -a recorded=("$@")
  # The app first, alone, wherever it runs.
  for entry in "${recorded[@]}"; do
    read -r kind pid started <<<"$entry"
    if [ "$kind" != group ] || ended "$pid" "$started"; then continue; fi
    if app="$(app_in_group "$pid")"; then
      "${as_root[@]}" kill -TERM "$app" 2>/dev/null || true
      await_end "$app" 150 || true
    fi
  done
  for ((i = ${#recorded[@]} - 1; i >= 0; i--)); do
    read -r kind pid started <<<"${recorded[$i]}"
    if [ -z "${pid:-}" ] || ended "$pid" "$started"; then continue; fi
    if [ "$kind" = group ]; then
      "${as_root[@]}" kill -TERM -- "-$pid" 2>/dev/null || true
    else
      "${as_root[@]}" kill -TERM "$pid" 2>/dev/null || true
    fi
    await_end "$pid" 80 "$started" || true
  done
}

# Ends what the run that wrote ledger $1 left running, in the same order.
stop_leftovers() {
  local kind pid started
  local -a recorded=()
  while read -r kind pid started; do
    if [ -z "${pid:-}" ] || [ -z "${started:-}" ] || ended "$pid" "$started"; then continue; fi
    say "scripts/run: ending what the last run left behind ($kind, pid $pid)"
    recorded+=("$kind $pid $started")
  done <"$1"
  [ "${#recorded[@]}" -eq 0 ] || stop_in_order "${recorded[@]}"
}
