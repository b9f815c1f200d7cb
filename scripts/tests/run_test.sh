#!/usr/bin/env bash
# scripts/run as a newcomer starts it, with the programs of this build: its
# port held by our own service or by another program (a message naming the
# port, which of the two holds it and how to choose another; nothing
# started), a korvane-drive of this user already running (refused, nothing
# started), programs built for another address (refused), and another port
# (the service, korvane-drive and the window on that port, with what to do
# for each state of the Drive page; a second scripts/run on any port is
# refused while they run; quitting the window stops the rest and says so,
# korvane-drive before the service; Ctrl-C says at once what it stops, waits
# for a korvane-drive still sending, and says which it stopped).
set -euo pipefail

root=${1:?usage: run_test.sh SOURCE_DIR KORVANE_WORKSPACE KORVANE_DRIVE KORVANE_DESKTOP}
workspace=${2:?} drive=${3:?} desktop=${4:?}
if [[ -z ${DISPLAY:-} ]]; then
  echo "no display: this test opens a window (run it under xvfb-run)" >&2
  exit 77
fi

work=$(mktemp -d)
holder=
lone=
run=
cleanup() {
  touch "$work/let-go"
  for pid in $run $holder $lone; do kill -TERM "$pid" 2>/dev/null || true; done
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
# The Drive page's states, in its own words: the start lines say what to do
# in each, whichever the page shows at this start.
page_states=("Not signed in" "Your Drive is not connected." "Your Drive is connected.")
says_what_holds() {  # says_what_holds NAME OUTPUT
  local state
  for state in "${page_states[@]}"; do has "$1" "$2" "it says \"$state\":"; done
  has "$1" "$2" "Once it says \"Your Drive is connected.\": the Drive's files are in \"$HOME/Korvane Drive/localhost:$port\""
}
# refused NAME PORT [VAR=VALUE...]: scripts/run on the port (with those
# settings) must end with status 1 having started nothing; its output in $out.
refused() {
  local name="$1" on="$2" status=0
  shift 2
  out=$(env "$@" timeout 60 "$root/scripts/run" "$on" 2>&1) || status=$?
  [[ $status == 1 ]] || fail "$name: exit status $status, wanted 1"
  [[ $out != *starting* ]] || fail "$name: something started: $out"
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

# A program of one kind listening on a free port: holder and held_port.
hold() {  # hold workspace|other
  case $1 in
  workspace) "$workspace" --port 0 >"$work/holder" & ;;
  other)
    node -e 'const s = require("net").createServer((c) => c.destroy());
      s.listen(0, "127.0.0.1", () => console.log("http://127.0.0.1:" + s.address().port));' >"$work/holder" &
    ;;
  esac
  holder=$!
  exec 3<"$work/holder"
  local held
  read -r held <&3 || { echo "FAIL: the $1 program holding a port didn't start" >&2; exit 1; }
  held_port=${held##*:}
}
let_go() {
  kill -TERM "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
  exec 3<&-
}
mkfifo "$work/holder"

# --- the port is taken: by our own service, or by another program ---
declare -A held_by=([workspace]="a korvane-workspace that runs without korvane-drive" [other]="another program")
for kind in workspace other; do
  hold "$kind"
  name="a port taken by $kind"
  refused "$name" "$held_port"
  has "$name" "$out" "port $held_port is taken by ${held_by[$kind]}, so nothing was started"
  has "$name" "$out" "scripts/run PORT"
  [[ ! -e $XDG_DATA_HOME/korvane ]] || fail "$name: the service's data folder was made"
  (exec 4<>"/dev/tcp/127.0.0.1/$held_port") 2>/dev/null || fail "$name: its program was disturbed"
  let_go
done
# Another free port: the last holder's, now let go.
port=$held_port
origin=http://localhost:$port

# --- a korvane-drive of this user already runs (a run without a window) ---
"$drive" 2>"$work/lone.err" &
lone=$!
until_true grep -q "korvane-drive: serving" "$work/lone.err" || fail "a running korvane-drive: it didn't start"
refused "a running korvane-drive" "$port"
has "a running korvane-drive" "$out" "korvane-drive already runs for this user, so nothing was started"
has "a running korvane-drive" "$out" "belongs to the scripts/run already running"
has "a running korvane-drive" "$out" "Ctrl-C in its terminal"
[[ ! -e $XDG_DATA_HOME/korvane/workspace-$port && ! -e $XDG_DATA_HOME/korvane/workspace ]] ||
  fail "a running korvane-drive: the service's data folder was made"
# Killed, it leaves its socket behind: the runs below must not take that
# for a running korvane-drive.
kill -KILL "$lone"
wait "$lone" 2>/dev/null || true
lone=

# --- programs built for another address ---
mkdir -p "$work/other"
cp -r "$build/desktop" "$work/other/"
echo "KORVANE_URL:STRING=http://localhost:8617" >"$work/other/CMakeCache.txt"
[[ $port != 8617 ]] || echo "KORVANE_URL:STRING=http://localhost:8618" >"$work/other/CMakeCache.txt"
refused "another build's programs" "$port" "KORVANE_RUN_BUILD=$work/other"
has "another build's programs" "$out" "not $origin"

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
says_what_holds "another port" "$(cat "$work/run.out")"
page_script=$(curl -s "$origin/static/drive.js")
for state in "${page_states[@]}"; do
  [[ $page_script == *"'$state'"* ]] || fail "the Drive page never says \"$state\""
done
# The service's own start lines are folded into one status line.
has "another port" "$(cat "$work/run.out")" "answers on $origin with a new demo Drive (Dana Demo is user u_"
! grep -qx -e "http://127.0.0.1:$port" -e "demo user: .*" "$work/run.out" ||
  fail "another port: the service's bare start lines are in the output"
data=$XDG_DATA_HOME/korvane/workspace-$port
[[ $port == 8617 ]] && data=$XDG_DATA_HOME/korvane/workspace
[[ -n $(ls -A "$data" 2>/dev/null) ]] || fail "another port: no data in $data"

# While they run, a second scripts/run is refused on any port, before the
# port is looked at, and starts nothing.
other_port=$((port + 1))
while (exec 4<>"/dev/tcp/127.0.0.1/$other_port") 2>/dev/null; do other_port=$((other_port + 1)); done
for second in "$port" "$other_port"; do
  name="a second run on port $second"
  refused "$name" "$second"
  has "$name" "$out" "korvane-drive and korvane-desktop already run for this user, so nothing was started"
  has "$name" "$out" "belong to the scripts/run already running"
  has "$name" "$out" "Quit its window (Ctrl+Q) first"
  [[ $out != *"is taken"* ]] || fail "$name: it went on: $out"
done
[[ ! -e $XDG_DATA_HOME/korvane/workspace-$other_port ]] || fail "a second run: a data folder for $other_port was made"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://localhost:$other_port/drive") == 000 ]] ||
  fail "a second run: a service answers on $other_port"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/drive") == 200 ]] || fail "a second run: the first run's service was disturbed"
kill -0 "$run" 2>/dev/null || fail "a second run: the first run ended"

# The window ends as on Ctrl+Q (it takes SIGTERM as a quit): the script
# stops the others and says so.
window=$(pgrep -P "$run" -x korvane-desktop || true)
[[ -n $window ]] || fail "another port: no window process"
[[ -z $window ]] || kill -TERM "$window"
timeout 60 tail --pid="$run" -f /dev/null || fail "another port: the script kept running after the window ended"
wait "$run" 2>/dev/null || true
run=
has "another port" "$(cat "$work/run.out")" "korvane-desktop ended"
has "another port" "$(cat "$work/run.out")" \
  "stopping korvane-drive and the workspace service (waiting for korvane-drive to finish what it is sending)."
has "another port" "$(cat "$work/run.out")" "stopped korvane-drive and the workspace service."
[[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/drive") == 000 ]] || fail "another port: the service still answers"

# --- the same port again, ended with Ctrl-C ---
# Its korvane-drive is still sending when told to stop: it ends only once the
# test lets it, so what the script says meanwhile shows.
slow=$work/slow
mkdir -p "$slow/desktop/KorvaneDrive/host"
ln -s "$build/desktop/testing" "$build/desktop/app" "$slow/desktop/"
cat >"$slow/desktop/KorvaneDrive/host/korvane-drive" <<SLOW
#!/usr/bin/env bash
$(printf %q "$drive") &
trap 'until [[ -e $(printf %q "$work/let-go") ]]; do sleep 0.1; done; kill -TERM \$!; wait \$!; exit' TERM
wait
SLOW
chmod +x "$slow/desktop/KorvaneDrive/host/korvane-drive"
# A background job ignores SIGINT unless started with it restored, as a
# terminal's foreground script has it.
KORVANE_RUN_BUILD=$slow KORVANE_WORKSPACE_ADMIN_KEY=$key KORVANE_TEST_APP_URL=$origin \
  env --default-signal=INT "$root/scripts/run" "$port" >"$work/again.out" 2>&1 &
run=$!
until_true requested /static/drive.js || fail "Ctrl-C: the window didn't load $origin/drive"
until_true grep -q "korvane-drive: serving" "$work/again.out" || fail "Ctrl-C: korvane-drive didn't start"
has "Ctrl-C" "$(cat "$work/again.out")" "answers on $origin with the users and files kept in $data"
says_what_holds "the second start" "$(cat "$work/again.out")"
kill -INT "$run"
stopping="interrupted: stopping korvane-desktop, korvane-drive and the workspace service"
stopping+=" (waiting for korvane-drive to finish what it is sending)."
until_true grep -qF "$stopping" "$work/again.out" || fail "Ctrl-C: no word of what it stops while korvane-drive sends"
! grep -q "interrupted: stopped" "$work/again.out" || fail "Ctrl-C: said it stopped them while korvane-drive still runs"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/drive") == 200 ]] ||
  fail "Ctrl-C: the service stopped before korvane-drive"
# A second Ctrl-C while it waits doesn't cut the stop short.
kill -INT "$run"
touch "$work/let-go"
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
