#!/bin/sh
# The codesign tool end to end: a key, a signed file and bundle that verify,
# and the refusals a user of the tool relies on.
set -eu
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
requirement='anchor apple generic and identifier "com.velkovpn.desktop.helper" and certificate leaf[subject.OU] = "TESTTEAM01" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists'
fail() { echo "codesign test: $*" >&2; exit 1; }

"$tool" keygen --team TESTTEAM01 --key "$work/key.pem" --team-keys "$work/team-keys"
[ "$(stat -c %a "$work/key.pem")" = 600 ] || fail "the private key is readable by others"
first="$(cat "$work/team-keys")"
"$tool" keygen --team TESTTEAM01 --key "$work/key.pem" --team-keys "$work/team-keys"
[ "$(cat "$work/team-keys")" = "$first" ] || fail "keygen replaced an existing key"

printf 'helper' > "$work/Sentrel"
mkdir -p "$work/App.app/Contents/MacOS" && printf 'app' > "$work/App.app/Contents/MacOS/Wrenfield"
"$tool" sign --key "$work/key.pem" --team TESTTEAM01 --identifier com.velkovpn.desktop.helper "$work/Sentrel" "$work/App.app"
"$tool" verify --team-keys "$work/team-keys" --requirement "$requirement" "$work/Sentrel" >/dev/null || fail "signed file refused"
"$tool" verify --team-keys "$work/team-keys" --deep "$work/App.app" >/dev/null || fail "signed bundle refused"

if "$tool" verify --team-keys "$work/team-keys" --requirement "anchor apple" "$work/Sentrel" 2>/dev/null; then fail "unknown requirement accepted"; fi
printf 'x' >> "$work/Sentrel"
if "$tool" verify --team-keys "$work/team-keys" "$work/Sentrel" 2>/dev/null; then fail "tampered file accepted"; fi
if "$tool" sign --key "$work/key.pem" --team lower --identifier x "$work/Sentrel" 2>/dev/null; then fail "malformed team signed"; fi
echo "codesign test: ok"
