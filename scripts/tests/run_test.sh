#!/usr/bin/env bash
# scripts/run as a newcomer starts it, with the programs of this build: its
# port held by another program (a message naming the port and how to choose
# another, nothing started), programs built for another address (refused),
# and another port (the service, korvane-drive and the window on that port;
# quitting the window stops the rest and says so, korvane-drive before the
# service; Ctrl-C stops all three and says which).
set -euo pipefail

root=${1:?usage: run_test.sh SOURCE_DIR KORVANE_WORKSPACE KORVANE_DRIVE KORVANE_DESKTOP}
workspace=${2:?} drive=${3:?} desktop=${4:?}
if [[ -z ${DISPLAY:-} ]]; then
  echo "no display: this test opens a window (run it under xvfb-run)" >&2
  exit 77
fi

work=$(mktemp -d)
holder=
run=
cleanup() {
  for pid in $run $holder; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The web view's helper processes may still be writing their caches in
  # the private home for a moment after the window ended.
  rm -rf "$work" 2>/dev/null || rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

failed=0
fail() {
  failed=1
  echo "FAIL: $*" >&2
}
has() {  # has NAME TEXT PART
  [[ $2 == *"$3"* ]] || fail "$1: [$3] not in: $2"
}
# Waits (bounded) until the command succeeds.
until_true() {
  local end=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# A private home: the service's data, the keychain, the domain registry and
# the window's single-instance lock stay in it.
export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$work/runtime KORVANE_KEYCHAIN=file
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The programs where scripts/run looks for them in a build folder.
build=$work/build
mkdir -p "$build/desktop/testing/workspace" "$build/desktop/KorvaneDrive/host" "$build/desktop/app"
ln -s "$workspace" "$build/desktop/testing/workspace/korvane-workspace"
ln -s "$drive" "$build/desktop/KorvaneDrive/host/korvane-drive"
ln -s "$desktop" "$build/desktop/app/korvane-desktop"
export KORVANE_RUN_BUILD=$build

# A port that another program holds: a second service on any free port.
mkfifo "$work/holder"
"$workspace" --port 0 >"$work/holder" &
holder=$!
exec 3<"$work/holder"
read -r held <&3
held_port=${held##*:}

# --- the port is taken ---
status=0
out=$(timeout 60 "$root/scripts/run" "$held_port" 2>&1) || status=$?
[[ $status == 1 ]] || fail "a taken port: exit status $status, wanted 1"
has "a taken port" "$out" "port $held_port is taken"
has "a taken port" "$out" "scripts/run PORT"
[[ $out != *starting* ]] || fail "a taken port: something started: $out"
[[ ! -e $XDG_DATA_HOME/korvane ]] || fail "a taken port: the service's data folder was made"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$held/drive") == 200 ]] || fail "a taken port: its program was disturbed"

# Another free port: the holder's, once it is let go.
kill -TERM "$holder"
wait "$holder" 2>/dev/null || true
holder=
exec 3<&-
port=$held_port
origin=http://localhost:$port

# --- programs built for another address ---
mkdir -p "$work/other"
cp -r "$build/desktop" "$work/other/"
echo "KORVANE_URL:STRING=http://localhost:8617" >"$work/other/CMakeCache.txt"
[[ $port != 8617 ]] || echo "KORVANE_URL:STRING=http://localhost:8618" >"$work/other/CMakeCache.txt"
status=0
out=$(KORVANE_RUN_BUILD=$work/other timeout 60 "$root/scripts/run" "$port" 2>&1) || status=$?
[[ $status == 1 ]] || fail "another build's programs: exit status $status, wanted 1"
has "another build's programs" "$out" "not $origin"
[[ $out != *starting* ]] || fail "another build's programs: something started: $out"

# --- another port ---
key=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
KORVANE_WORKSPACE_ADMIN_KEY=$key KORVANE_TEST_APP_URL=$origin "$root/scripts/run" "$port" >"$work/run.out" 2>&1 &
run=$!
requested() {  # requested TARGET: the service logged a request for it
  curl -s -H "authorization: Bearer $key" "$origin/__admin/log" |
    jq -e --arg t "$1" 'any(.entries[]; .target == $t)' >/dev/null 2>&1
}
# The window shows the Drive page from this port: its script and its data
# are asked for only by a browser running the page.
until_true requested /static/drive.js || fail "another port: the window didn't load $origin/drive"
until_true requested /web/api/drive || fail "another port: the window's page didn't ask $origin for the Drive"
until_true grep -q "korvane-drive: serving the connected Drives in $HOME/Korvane Drive" "$work/run.out" ||
  fail "another port: korvane-drive didn't start"
has "another port" "$(cat "$work/run.out")" "korvane-desktop is starting on $origin"
has "another port" "$(cat "$work/run.out")" "$HOME/Korvane Drive/localhost:$port"
# The service's own start lines are folded into one status line.
has "another port" "$(cat "$work/run.out")" "answers on $origin with a new demo Drive (Dana Demo is user u_"
! grep -qx -e "http://127.0.0.1:$port" -e "demo user: .*" "$work/run.out" ||
  fail "another port: the service's bare start lines are in the output"
data=$XDG_DATA_HOME/korvane/workspace-$port
[[ $port == 8617 ]] && data=$XDG_DATA_HOME/korvane/workspace
[[ -n $(ls -A "$data" 2>/dev/null) ]] || fail "another port: no data in $data"

# The window ends as on Ctrl+Q (it takes SIGTERM as a quit): the script
# stops the others and says so.
window=$(pgrep -P "$run" -x korvane-desktop || true)
[[ -n $window ]] || fail "another port: no window process"
[[ -z $window ]] || kill -TERM "$window"
timeout 60 tail --pid="$run" -f /dev/null || fail "another port: the script kept running after the window ended"
wait "$run" 2>/dev/null || true
run=
has "another port" "$(cat "$work/run.out")" "korvane-desktop ended"
has "another port" "$(cat "$work/run.out")" "stopped korvane-drive and the workspace service."
[[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/drive") == 000 ]] || fail "another port: the service still answers"

# --- the same port again, ended with Ctrl-C ---
# A background job ignores SIGINT unless started with it restored, as a
# terminal's foreground script has it.
KORVANE_WORKSPACE_ADMIN_KEY=$key KORVANE_TEST_APP_URL=$origin env --default-signal=INT "$root/scripts/run" "$port" \
  >"$work/again.out" 2>&1 &
run=$!
until_true requested /static/drive.js || fail "Ctrl-C: the window didn't load $origin/drive"
has "Ctrl-C" "$(cat "$work/again.out")" "answers on $origin with the users and files kept in $data"
kill -INT "$run"
timeout 60 tail --pid="$run" -f /dev/null || fail "Ctrl-C: the script kept running"
wait "$run" 2>/dev/null || true
run=
has "Ctrl-C" "$(cat "$work/again.out")" "interrupted: stopped korvane-desktop, korvane-drive and the workspace service."
[[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/drive") == 000 ]] || fail "Ctrl-C: the service still answers"

if ((failed)); then
  echo "--- scripts/run's output ---" >&2
  cat "$work/run.out" >&2 2>/dev/null || true
  echo "--- scripts/run's output, the second start ---" >&2
  cat "$work/again.out" >&2 2>/dev/null || true
  exit 1
fi
echo "scripts/run: all checks passed"
