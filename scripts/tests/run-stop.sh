#!/usr/bin/env bash
# scripts/run's stop against stand-in processes, as a run that was killed
# with kill -9 leaves them: a display, a service, an app session whose app
# checks at its quit that its display is still there, a zombie, and a pid
# that another process holds now. The next run ends the app first, then the
# rest, the last started first; the zombie counts as ended and the other
# process is never signalled.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run-stop test: $*" >&2
  [ ! -f "$work/events" ] || sed 's/^/  events: /' "$work/events" >&2
  exit 1
}

as_root=()
say() { printf '%s\n' "$*"; }
# shellcheck source=scripts/lib/run-stop.sh
. "$here/../lib/run-stop.sh"

events="$work/events"
: >"$events"
# A stand-in that records its end and ends on TERM.
cat >"$work/stand-in" <<'EOF'
#!/bin/bash
trap 'echo "$1 ended" >>"$2"; exit 0' TERM
while :; do sleep 0.05; done
EOF
# The app: at its quit it asks whether the display it draws on is still
# there, as the real one still needs it then.
cat >"$work/Wrenfield" <<'EOF'
#!/bin/bash
trap 'if kill -0 "$2" 2>/dev/null; then echo "app quit with its display" >>"$1"; else echo "app quit without its display" >>"$1"; fi; exit 0' TERM
while :; do sleep 0.05; done
EOF
chmod +x "$work/stand-in" "$work/Wrenfield"

ledger="$work/run.pids"
: >"$ledger"
record() {
  pids+=("$2")
  for _ in $(seq 100); do [ -n "$(start_time "$2" || true)" ] && break; sleep 0.05; done
  printf '%s %s %s\n' "$1" "$2" "$(start_time "$2")" >>"$ledger"
}
setsid "$work/stand-in" display "$events" </dev/null &
display=$!
record group "$display"
"$work/stand-in" services "$events" </dev/null &
record process "$!"
# A zombie: its parent never collects it.
bash -c 'sleep 0 & exec sleep 1000' </dev/null &
parent=$!
pids+=("$parent")
zombie=""
for _ in $(seq 200); do
  zombie="$(pgrep -P "$parent" || true)"
  [ -n "$zombie" ] && [ "$(cut -d' ' -f3 "/proc/$zombie/stat" 2>/dev/null)" = Z ] && break
  sleep 0.05
done
if [ -z "$zombie" ] || [ "$(cut -d' ' -f3 "/proc/$zombie/stat")" != Z ]; then fail "no zombie to test with"; fi
record process "$zombie"
# The app's session: a shell that leads the group, with the app in it.
# shellcheck disable=SC2016
setsid bash -c '"$1" "$2" "$3" & wait' session "$work/Wrenfield" "$events" "$display" </dev/null &
session=$!
record group "$session"
for _ in $(seq 200); do app_in_group "$session" >/dev/null && break; sleep 0.05; done
app="$(app_in_group "$session")" || fail "the app's stand-in did not start"
# A recorded pid that another process holds by now.
"$work/stand-in" other "$events" </dev/null &
other=$!
pids+=("$other")
for _ in $(seq 100); do [ -n "$(start_time "$other" || true)" ] && break; sleep 0.05; done
printf 'process %s %s\n' "$other" 1 >>"$ledger"

# A zombie is ended, and nothing waits for it.
ended "$zombie" || fail "a zombie counts as running"
await_end "$zombie" 0 || fail "await_end waits for a zombie"
ended "$display" && fail "a running process counts as ended"

stop_leftovers "$ledger" >"$work/said"

[ "$(head -n 1 "$events")" = "app quit with its display" ] || fail "the app did not quit first, with its display"
grep -qx "services ended" "$events" || fail "the services were not ended"
grep -qx "display ended" "$events" || fail "the display was not ended"
[ "$(grep -n 'services ended' "$events" | cut -d: -f1)" -lt "$(grep -n 'display ended' "$events" | cut -d: -f1)" ] ||
  fail "the display went before the services, which started after it"
for pid in "$app" "$session" "$display"; do ended "$pid" || fail "pid $pid is still running"; done
ended "$other" && fail "a process that only holds a recorded pid now was ended"
grep -q "other" "$events" && fail "a process that only holds a recorded pid now was signalled"
grep -q "left behind (group, pid $session)" "$work/said" || fail "the leftovers were not named: $(cat "$work/said")"
echo "run-stop test: ok"
