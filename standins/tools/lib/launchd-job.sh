#!/bin/sh
# The launchctl stand-in's job runner: launchd-job.sh JOBS DOMAIN LABEL TEXT
# runs one bootstrapped job in the background, as launchd would, until the
# job's marker JOBS/DOMAIN/LABEL is gone or the runner is told to stop
# (SIGTERM, which bootout and remove send).
#
# From the property list it takes ProgramArguments, EnvironmentVariables,
# WorkingDirectory, Umask, StandardOutPath, StandardErrorPath, RunAtLoad,
# KeepAlive (true, or a dictionary with SuccessfulExit) and ThrottleInterval
# (VELKO_STANDIN_THROTTLE, in seconds, shortens it). The job gets PATH, the
# plist's variables and the VELKO_*, NSS_WRAPPER_*, LD_PRELOAD and *SAN_OPTIONS lines of
# the tool root's standin.env, nothing else, so the helper's exact
# environments stay exact. The runner's pid and start time are kept in
# LABEL.runner and the job's in LABEL.pid: bootout stops only that runner,
# and the runner stops only its own child.
# TEXT is the property list as bootstrap read it, its line breaks dropped:
# launchd reads a job's file once, when it is loaded, so what the file says
# later changes nothing.
jobs=$1 domain=$2 label=$3 text=$4 standin_root=$5
marker="$jobs/$domain/$label"

unescape() { sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' -e "s/&apos;/'/g" -e 's/&amp;/\&/g'; }
string_key() { printf '%s' "$text" | sed -n "s:.*<key>$1</key><string>\([^<]*\)</string>.*:\1:p" | unescape; }
integer_key() { printf '%s' "$text" | sed -n "s:.*<key>$1</key><integer>\([0-9]*\)</integer>.*:\1:p"; }
bool_key() { printf '%s' "$text" | sed -n "s:.*<key>$1</key><\(true\|false\)/>.*:\1:p"; }

# One array element or dictionary entry a line; values never hold a line
# break (the plist writers refuse one).
arguments=$(printf '%s' "$text" |
  sed -n 's:.*<key>ProgramArguments</key><array>\(\(<string>[^<]*</string>\)*\)</array>.*:\1:p' |
  sed -e 's:</string>:\n:g' -e 's:<string>::g' | unescape)
variables=$(printf '%s' "$text" |
  sed -n 's:.*<key>EnvironmentVariables</key><dict>\(\(<key>[^<]*</key><string>[^<]*</string>\)*\)</dict>.*:\1:p' |
  sed -e 's:</string>:\n:g' -e 's:<key>\([^<]*\)</key><string>:\1=:g' | unescape)
[ -n "$arguments" ] || exit 78
directory=$(string_key WorkingDirectory)
out=$(string_key StandardOutPath)
err=$(string_key StandardErrorPath)
umask_value=$(integer_key Umask)
throttle=$(integer_key ThrottleInterval)
throttle=${VELKO_STANDIN_THROTTLE:-${throttle:-10}}
run_at_load=$(bool_key RunAtLoad)
keep_alive=$(bool_key KeepAlive)
successful_exit=$(printf '%s' "$text" |
  sed -n 's:.*<key>KeepAlive</key><dict><key>SuccessfulExit</key><\(true\|false\)/></dict>.*:\1:p')
# A test may keep what the jobs print, one file per job, in place of /dev/null.
# Both streams append, as launchd's do, so a job started again keeps what
# its earlier runs said.
if [ -n "${VELKO_STANDIN_JOB_OUTPUT:-}" ]; then
  [ "${out:-/dev/null}" != /dev/null ] || out="$VELKO_STANDIN_JOB_OUTPUT/$label.out"
  [ "${err:-/dev/null}" != /dev/null ] || err="$VELKO_STANDIN_JOB_OUTPUT/$label.out"
fi

# A process's start time, so a pid the kernel reuses is never taken for ours.
started() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
state_of() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1; }
printf '%s %s\n' $$ "$(started $$)" > "$marker.runner"

child=""
stop_child() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    tries=0
    while [ "$(state_of "$child")" != Z ] && [ -e "/proc/$child" ] && [ $tries -lt 50 ]; do
      /bin/sleep 0.1
      tries=$((tries + 1))
    done
    kill -KILL "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  rm -f "$marker.pid" "$marker.runner"
  exit 0
}
trap stop_child TERM INT HUP

[ "$run_at_load" = true ] || { rm -f "$marker.runner"; exit 0; }
while [ -e "$marker" ]; do
  begin=$(date +%s)
  (
    [ -z "$umask_value" ] || umask "$(printf '%o' "$umask_value")"
    [ -z "$directory" ] || cd "$directory" || exit 78
    set --
    while IFS= read -r line; do set -- "$@" "$line"; done <<ARGUMENTS
$arguments
ARGUMENTS
    environment="PATH=/usr/bin:/bin:/usr/sbin:/sbin"
    while IFS= read -r line; do
      [ -n "$line" ] && set -- "$line" "$@"
    done <<VARIABLES
$variables
$(if [ -f "$standin_root/standin.env" ]; then
    grep -E '^(VELKO_[A-Z0-9_]*|NSS_WRAPPER_[A-Z0-9_]*|LD_PRELOAD|[A-Z]*SAN_OPTIONS)=' "$standin_root/standin.env"
  fi)
VARIABLES
    exec /usr/bin/env -i "$environment" "$@"
  ) < /dev/null >> "${out:-/dev/null}" 2>> "${err:-/dev/null}" &
  child=$!
  printf '%s %s\n' "$child" "$(started "$child")" > "$marker.pid"
  # Waits in steps, so a job whose marker went (the test's folder removed)
  # is stopped too, and no job outlives the test that loaded it.
  while [ -e "/proc/$child" ] && [ "$(state_of "$child")" != Z ]; do
    [ -e "$marker" ] || stop_child
    /bin/sleep 0.2
  done
  wait "$child"
  status=$?
  child=""
  rm -f "$marker.pid"
  printf '%s %s\n' "$label" "$status" >> "$jobs/$domain/exits"
  case "$keep_alive:$successful_exit" in
    true:*) ;;
    *:false) [ "$status" -ne 0 ] || break ;;
    *:true) [ "$status" -eq 0 ] || break ;;
    *) break ;;
  esac
  elapsed=$(($(date +%s) - begin))
  rest=$((throttle - elapsed))
  tries=0
  while [ $tries -lt $((rest * 5)) ] && [ -e "$marker" ]; do
    /bin/sleep 0.2
    tries=$((tries + 1))
  done
done
rm -f "$marker.runner"
