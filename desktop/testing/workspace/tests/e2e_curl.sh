#!/usr/bin/env bash
# Drives the built korvane-workspace with the curl command line, an
# independent client: sign-in grants with PKCE, listings, a chunked upload,
# ranged downloads, change-feed paging and expired anchors.
set -euo pipefail

program=${1:?usage: e2e_curl.sh path/to/korvane-workspace}
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1: expected [$2], got [$3]" >&2
  fi
}
json() {  # json KEY: the first string value of KEY in the JSON on stdin
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -n 1
}

# The admin key goes through the environment, never the command line.
admin_key=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
mkfifo "$work/out"
KORVANE_WORKSPACE_ADMIN_KEY=$admin_key "$program" --port 0 --seed demo >"$work/out" &
pid=$!
exec 3<"$work/out"
read -r origin <&3
read -r demo_line <&3
demo=${demo_line#demo user: }
files=$origin/files/api/v1
admin=(-H "authorization: Bearer $admin_key")
# The program prints no credential; tests take one from the admin channel.
refresh=$(curl -s "${admin[@]}" -X POST "$origin/__admin/refresh-tokens" -d "{\"user_id\":\"$demo\"}" | json refresh_token)

# --- sign-in: refresh rotation, engine token, exchange ---
tokens=$(curl -s -X POST "$origin/oauth/token" -d grant_type=refresh_token -d client_id=korvane-desktop \
  --data-urlencode "refresh_token=$refresh")
access=$(json access_token <<<"$tokens")
check "refresh gives a new refresh token" 43 "$(json refresh_token <<<"$tokens" | tr -d '\n' | wc -c)"
check "a used refresh token fails" 400 "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$origin/oauth/token" \
  -d grant_type=refresh_token -d client_id=korvane-desktop --data-urlencode "refresh_token=$refresh")"
engine=$(curl -s -X POST -H "authorization: Bearer $access" "$origin/api/v1/desktop/engine-token" | json token)
exchanged=$(curl -s -X POST -H "authorization: Bearer $engine" "$files/auth/exchange?as=bearer")
session=$(json session <<<"$exchanged")
user=$(json user_id <<<"$exchanged")
auth=(-H "authorization: Bearer $session")
check "engine-token with a bad access token" 401 "$(curl -s -o /dev/null -w '%{http_code}' -X POST \
  -H 'authorization: Bearer nope' "$origin/api/v1/desktop/engine-token")"

# --- PKCE: a code is redeemed once, and only with its verifier ---
verifier=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
challenge=$(printf %s "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
authorize() {  # -> "STATUS LOCATION"
  curl -s -D - -o /dev/null "$origin/oauth/authorize?client_id=korvane-desktop&redirect_uri=korvane%3A%2F%2Foauth&response_type=code&state=st8&code_challenge=$challenge&code_challenge_method=S256&device_name=Test+Mac&platform=mac" |
    tr -d '\r' | sed -n -e 's/^HTTP\/1.1 \([0-9]*\).*/\1/p' -e 's/^location: //Ip' | paste -sd ' '
}
redeem() {  # redeem CODE VERIFIER -> status
  curl -s -o /dev/null -w '%{http_code}' -X POST "$origin/oauth/token" -d grant_type=authorization_code \
    --data-urlencode "code=$1" --data-urlencode redirect_uri=korvane://oauth \
    --data-urlencode "code_verifier=$2" -d client_id=korvane-desktop
}
check "authorize asks a signed-out browser to log in first" "302 /users/log-in/" "$(authorize | cut -d '?' -f 1)"
curl -s "${admin[@]}" -X POST "$origin/__admin/sign-in" -d '{"approve":true}' >/dev/null
answer=$(authorize)
check "authorize redirects" 302 "${answer%% *}"
location=${answer#* }
check "the answer goes to korvane://oauth with the state" "korvane://oauth?state=st8&code=" "${location%%code=*}code="
check "a wrong verifier fails" 400 "$(redeem "${location##*code=}" "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')")"
location=$(authorize); location=${location#* }
check "the right verifier redeems" 200 "$(redeem "${location##*code=}" "$verifier")"
check "a code works once" 400 "$(redeem "${location##*code=}" "$verifier")"
curl -s "${admin[@]}" -X POST "$origin/__admin/sign-in" -d '{"deny":true}' >/dev/null
location=$(authorize); location=${location#* }
check "a denied sign-in" "korvane://oauth?state=st8&error=access_denied" "$location"

# --- listings ---
personal=$(curl -s "${auth[@]}" "$files/nodes?scope=personal")
check "My drive lists Projects" 1 "$(grep -o '"name":"Projects"' <<<"$personal" | wc -l)"
check "My drive lists Welcome.txt" 1 "$(grep -o '"name":"Welcome.txt"' <<<"$personal" | wc -l)"
check "the company drive lists its folder" 1 "$(curl -s "${auth[@]}" "$files/nodes?scope=shared" | grep -o '"scope":"shared"' | wc -l)"
check "shared with me lists Sam's folder" 1 "$(curl -s "${auth[@]}" "$files/shared-with-me" | grep -o '"access":"editor"' | wc -l)"
check "no session, no listing" 401 "$(curl -s -o /dev/null -w '%{http_code}' "$files/nodes?scope=personal")"

# --- the feed from now on ---
anchor=$(curl -s "${auth[@]}" "$files/sync/changes?limit=500" | json anchor)

# --- a chunked upload, then ranged downloads ---
head -c 300000 /dev/urandom >"$work/blob"
created=$(curl -s -D - -o /dev/null "${auth[@]}" -X POST "$files/uploads?scope=personal" -H 'tus-resumable: 1.0.0' \
  -H 'upload-length: 300000' -H "upload-metadata: filename $(printf %s 'blob.bin' | base64)" | tr -d '\r')
check "upload created" 1 "$(grep -c '^HTTP/1.1 201' <<<"$created")"
upload=$origin$(sed -n 's/^location: //Ip' <<<"$created")
chunk() {  # chunk OFFSET SKIP COUNT -> headers
  head -c $(($2 + $3)) "$work/blob" | tail -c "$3" >"$work/chunk"
  curl -s -D - -o /dev/null "${auth[@]}" -X PATCH "$upload" -H 'tus-resumable: 1.0.0' -H "upload-offset: $1" \
    -H 'content-type: application/offset+octet-stream' --data-binary "@$work/chunk" | tr -d '\r'
}
first=$(chunk 0 0 120000)
check "first chunk moves the offset" 120000 "$(sed -n 's/^upload-offset: //Ip' <<<"$first")"
check "a chunk at the wrong offset" 1 "$(chunk 0 0 10 | grep -c '^HTTP/1.1 409')"
check "HEAD tells the offset" 120000 "$(curl -s -I "${auth[@]}" -H 'tus-resumable: 1.0.0' "$upload" | tr -d '\r' | sed -n 's/^upload-offset: //Ip')"
last=$(chunk 120000 120000 180000)
node=$(sed -n 's/^files-node-id: //Ip' <<<"$last")
check "the last chunk names the node" 1 "$([[ -n $node ]] && echo 1 || echo 0)"
curl -s "${auth[@]}" "$files/nodes/$node/download" -o "$work/whole"
check "download gives the bytes back" same "$(cmp -s "$work/blob" "$work/whole" && echo same || echo different)"
check "a range answers 206" 206 "$(curl -s -o "$work/part" -w '%{http_code}' "${auth[@]}" -H 'range: bytes=1000-1999' "$files/nodes/$node/download")"
check "the range's bytes" same "$(head -c 2000 "$work/blob" | tail -c 1000 | cmp -s - "$work/part" && echo same || echo different)"
version=$(curl -s "${auth[@]}" "$files/nodes/$node" | json current_version_id)
check "a stale save is refused as changed elsewhere" 1 "$(curl -s "${auth[@]}" -X POST "$files/uploads" -H 'tus-resumable: 1.0.0' \
  -H 'upload-length: 1' -H "upload-metadata: node $(printf %s "$node" | base64),expect $(printf %s v_old | base64)" | grep -c 'changed elsewhere')"
check "a save with the current version is accepted" 201 "$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -X POST "$files/uploads" -H 'tus-resumable: 1.0.0' \
  -H 'upload-length: 1' -H "upload-metadata: node $(printf %s "$node" | base64),expect $(printf %s "$version" | base64)")"

# --- change-feed paging ---
for name in one two three; do
  curl -s "${auth[@]}" -X POST "$files/nodes/folders" -H 'content-type: application/json' \
    -d "{\"name\":\"$name\",\"parent_id\":null,\"scope\":\"personal\"}" >/dev/null
done
page1=$(curl -s "${auth[@]}" "$files/sync/changes?limit=2&since=$anchor")
check "page 1 holds two changes" 2 "$(grep -o '"kind":"folder"\|"kind":"file"' <<<"$page1" | wc -l)"
check "page 1 says more" 1 "$(grep -c '"more":true' <<<"$page1")"
page2=$(curl -s "${auth[@]}" "$files/sync/changes?limit=2&since=$(json anchor <<<"$page1")")
check "page 2 holds the rest" 2 "$(grep -o '"kind":"folder"' <<<"$page2" | wc -l)"
check "page 2 is the last" 1 "$(grep -c '"more":false' <<<"$page2")"
check "an unknown anchor is gone" 410 "$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$files/sync/changes?limit=2&since=nonsense")"
curl -s "${admin[@]}" -X POST "$origin/__admin/expire" -d "{\"user_id\":\"$user\",\"what\":\"anchors\"}" >/dev/null
check "an expired anchor is gone" 410 "$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$files/sync/changes?limit=2&since=$(json anchor <<<"$page2")")"

# --- a second service on the same port says which port is taken ---
status=0
taken=$("$program" --port "${origin##*:}" 2>&1 >/dev/null) || status=$?
check "a taken port ends the program" 1 "$status"
check "and names the port" "korvane-workspace: port ${origin##*:} on 127.0.0.1 is taken" "$taken"

# --- by hand, as the README and --help-admin show it: no browser ---
adm() { curl -s "${admin[@]}" "$@"; }
sam=$(adm "$origin/__admin/users" | jq -r '.users[] | select(.name == "Sam Colleague") | .id')
check "the users list names the demo user" "Dana Demo" "$(adm "$origin/__admin/users" | jq -r --arg id "$demo" '.users[] | select(.id == $id) | .name')"
draft=$(adm -G "$origin/__admin/nodes" --data-urlencode "as=$sam" --data-urlencode "path=My drive/Sam's drafts/Draft.txt" | jq -r .id)
check "a node by its path, as Dana sees it shared" "$draft" "$(adm -G "$origin/__admin/nodes" --data-urlencode "as=$demo" \
  --data-urlencode "path=Shared with me/Sam's drafts/Draft.txt" | jq -r .id)"
check "no node at a path" 404 "$(adm -o /dev/null -w '%{http_code}' -G "$origin/__admin/nodes" --data-urlencode "as=$sam" --data-urlencode "path=My drive/nothing")"
check "an admin error answers its message" true "$(adm -G "$origin/__admin/nodes" --data-urlencode "as=$sam" \
  --data-urlencode "path=My drive/nothing" | jq '(.message | type == "string") and (has("error") | not)')"
check "a save as Sam" 1 "$(adm "$origin/__admin/act" -d "{\"as\":\"$sam\",\"op\":\"save\",\"node_id\":\"$draft\",\"content\":\"Sam's edit\\n\"}" | jq -r '.version | startswith("v_") | if . then 1 else 0 end')"
check "a rename as Sam" 204 "$(adm -o /dev/null -w '%{http_code}' "$origin/__admin/act" -d "{\"as\":\"$sam\",\"op\":\"rename\",\"node_id\":\"$draft\",\"name\":\"Draft 2.txt\"}")"

curl -s "${admin[@]}" -X POST "$origin/__admin/sign-in" -d '{"deny":false}' >/dev/null  # denied above
curl -s "${admin[@]}" -X POST "$origin/__admin/sign-in" -d '{"approve":true}' >/dev/null
verifier=$(openssl rand -base64 48 | tr '+/' '-_' | tr -d '=\n')
challenge=$(printf %s "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
code=$(curl -s -D - -o /dev/null "$origin/oauth/authorize?client_id=korvane-desktop&redirect_uri=korvane%3A%2F%2Foauth&response_type=code&state=x&code_challenge=$challenge&code_challenge_method=S256" |
  tr -d '\r' | sed -n 's/^location: .*[?&]code=//Ip')
access_token=$(curl -s -X POST "$origin/oauth/token" -d grant_type=authorization_code -d client_id=korvane-desktop \
  --data-urlencode redirect_uri=korvane://oauth --data-urlencode "code=$code" --data-urlencode "code_verifier=$verifier" |
  jq -r .access_token)
engine_token=$(curl -s -X POST -H "authorization: Bearer $access_token" "$origin/api/v1/desktop/engine-token" | jq -r .token)
session=$(curl -s -X POST -H "authorization: Bearer $engine_token" "$origin/files/api/v1/auth/exchange?as=bearer" | jq -r .session)
shared=$(curl -s -H "authorization: Bearer $session" "$origin/files/api/v1/shared-with-me" | jq -r '.items[] | select(.name == "Sam'"'"'s drafts") | .id')
draft2=$(curl -s -H "authorization: Bearer $session" "$origin/files/api/v1/nodes?parent_id=$shared" | jq -r '.items[] | select(.name == "Draft 2.txt") | .id')
check "Dana's session lists Sam's renamed file" "$draft" "$draft2"
check "what others shared is no scope of a listing" 400 "$(curl -s -o /dev/null -w '%{http_code}' \
  -H "authorization: Bearer $session" "$origin/files/api/v1/nodes?scope=shared-with-me")"
check "and reads Sam's save" "Sam's edit" "$(curl -s -H "authorization: Bearer $session" "$origin/files/api/v1/nodes/$draft2/download")"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
