#!/usr/bin/env bash
# The installed-package half of package_test.sh. It runs as PID 1 of a private mount and
# PID namespace: every process started here ends with it, and the mounts below are seen
# by nobody else.
#
# Usage: package_test_inner.sh <scratch> <unpacked root> <control dir> <port> <ExecStart> <WorkingDirectory>
set -euo pipefail
S=$1 ROOT=$2 CONTROL=$3 PORT=$4 EXEC=$5 WORKDIR=$6

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

server=""
stop_server() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

mount --bind "$S/etc" /etc
mount --bind "$S/var" /var
# The unit directory of the unpacked tree (with the host's units), so that
# deb-systemd-helper finds the unit's [Install] section.
mount --bind "$ROOT/lib/systemd/system" /lib/systemd/system
# A host where systemd runs must not be asked to start anything.
if [ -d /run/systemd ]; then mount -t tmpfs -o size=1m tmpfs /run/systemd; fi

# A maintainer script as dpkg runs it (deb-systemd-helper insists on dpkg's variables).
maint() {
  local name=$1
  shift
  DPKG_MAINTSCRIPT_PACKAGE=quendo DPKG_MAINTSCRIPT_NAME=$name DPKG_MAINTSCRIPT_ARCH=$(dpkg --print-architecture) \
    sh "$CONTROL/$name" "$@"
}

# ---------------------------------------------------------------- postinst
maint postinst configure || fail "postinst configure"

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quendo) || fail "no user quendo"
[ "$home" = /var/lib/quendo ] || fail "home of quendo: $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell of quendo: $shell"
[ "$(getent group quendo | cut -d: -f3)" = "$gid" ] || fail "group quendo is not the user's group"
[ "$uid" -lt 1000 ] || fail "quendo is not a system account (uid $uid)"
for dir in /var/lib/quendo /var/log/quendo; do
  [ "$(stat -c '%a %U %G' "$dir")" = "750 quendo quendo" ] || fail "$dir: $(stat -c '%a %U %G' "$dir")"
done
SECRET=/etc/quendo/secret.toml
[ "$(stat -c '%a %U %G' "$SECRET")" = "640 root quendo" ] || fail "$SECRET: $(stat -c '%a %U %G' "$SECRET")"
grep -Eq '^SigningKey = "[A-Za-z0-9+/]{64}"$' "$SECRET" || fail "no 64-character key in $SECRET"
grep -Eq '^DefaultLoginPwd = "[0-9a-f]{32}"$' "$SECRET" || fail "no 32-hex-digit default login password in $SECRET"
[ -L /etc/systemd/system/multi-user.target.wants/quendo.service ] || fail "unit not enabled"
key=$(sha256sum <"$SECRET")

# An upgrade keeps the key and the password; a second installation elsewhere gets
# others.
maint postinst configure 1.0.0 || fail "postinst configure (upgrade)"
[ "$(sha256sum <"$SECRET")" = "$key" ] || fail "the upgrade replaced the signing key or the default password"
login_pwd=$(sed -n 's/^DefaultLoginPwd = "\(.*\)"$/\1/p' "$SECRET")
rm "$SECRET"
maint postinst configure || fail "postinst configure (second install)"
[ "$(sha256sum <"$SECRET")" != "$key" ] || fail "two installations made the same key"
grep -qF "$login_pwd" "$SECRET" && fail "two installations made the same default login password"
# A key file of an earlier version gets a password once, and keeps its key.
sed -i '/DefaultLoginPwd\|^\[General\]\|^# Password/d' "$SECRET"
key=$(sed -n 's/^SigningKey = "\(.*\)"$/\1/p' "$SECRET")
maint postinst configure 1.0.0 || fail "postinst configure (upgrade of a key-only file)"
grep -qxF "SigningKey = \"$key\"" "$SECRET" || fail "the upgrade changed the signing key"
[ "$(grep -c '^DefaultLoginPwd = "[0-9a-f]\{32\}"$' "$SECRET")" = 1 ] || fail "no single default login password added"
[ "$(stat -c '%a %U %G' "$SECRET")" = "640 root quendo" ] || fail "$SECRET: $(stat -c '%a %U %G' "$SECRET")"

# ---------------------------------------------------------------- run as the unit does
# The test's own listen address, as an operator sets local settings (README).
printf '[General.HTTP]\nAddr = "127.0.0.1:%s"\n' "$PORT" | install -m 0640 -o root -g quendo /dev/stdin /etc/quendo/local/test.toml
# As under ProtectSystem=strict: /etc, /usr and the unpacked tree are read-only.
mount -o remount,bind,ro /etc
mount --bind -o ro "$ROOT" "$ROOT"

read -r -a argv <<<"$EXEC"
argv[0]=$ROOT${argv[0]}
cd "$WORKDIR"
setpriv --reuid=quendo --regid=quendo --init-groups --no-new-privs --inh-caps=-all -- \
  env -i PATH=/usr/bin:/bin HOME=/var/lib/quendo "${argv[@]}" >"$S/server.out" 2>&1 &
server=$!

up=""
for _ in $(seq 1 180); do
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$S/server.out"
    fail "the server exited during start-up"
  fi
  if body=$(curl -fsS --max-time 2 "http://127.0.0.1:$PORT/health" 2>/dev/null); then
    up=$body
    break
  fi
  sleep 0.5
done
[ "$up" = '{"success":true}' ] || {
  cat "$S/server.out"
  fail "/health did not answer within 90 s (last: $up)"
}

# The packaged settings are in force: the sign-in captcha needs no token, the console
# routes do.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/api/v1/captcha/id")
[ "$code" = 200 ] || fail "GET /api/v1/captcha/id answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/api/v1/users")
[ "$code" = 401 ] || fail "GET /api/v1/users without a token answered $code"

# State and log went where the unit lets the service write, owned by the service user.
for f in /var/lib/quendo/quendo.db /var/lib/quendo/gen_rbac_policy.csv /var/log/quendo/quendo.log; do
  [ "$(stat -c %U "$f" 2>/dev/null)" = quendo ] || fail "$f missing or not owned by quendo"
done
python3 - /var/log/quendo/quendo.log <<'EOF' || fail "log file check (above)"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
msgs = [e.get("msg") for e in entries]
assert "starting service ..." in msgs, msgs
start = entries[msgs.index("starting service ...")]
assert start["level"] == "info" and start["config"] == "prod,local,secret.toml", start
# The installed key and default login password are in use: no warning about the
# built-in ones.
assert not any("built-in" in (m or "") for m in msgs), msgs
EOF
# The key never reaches standard output (the configuration print masks it).
secret_key=$(sed -n 's/^SigningKey = "\(.*\)"$/\1/p' "$SECRET")
if grep -qF "$secret_key" "$S/server.out" /var/log/quendo/quendo.log; then fail "the signing key was printed or logged"; fi
login_pwd=$(sed -n 's/^DefaultLoginPwd = "\(.*\)"$/\1/p' "$SECRET")
if grep -qF "$login_pwd" "$S/server.out" /var/log/quendo/quendo.log; then fail "the default login password was printed or logged"; fi

kill -TERM "$server"
for _ in $(seq 1 60); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$server" 2>/dev/null && fail "the server did not stop within 30 s of SIGTERM"
rc=0
wait "$server" || rc=$?
server=""
[ "$rc" -eq 0 ] || {
  cat "$S/server.out"
  fail "the server exited with status $rc after SIGTERM"
}

# ---------------------------------------------------------------- remove and purge
mount -o remount,bind,rw /etc
rm -f /etc/quendo/local/test.toml
maint prerm remove || fail "prerm remove"
maint postrm remove || fail "postrm remove"
# dpkg removes the conffiles before postrm purge.
rm -f /etc/quendo/menu.json /etc/quendo/rbac_model.conf /etc/quendo/prod/*.toml
rmdir /etc/quendo/prod
maint postrm purge || fail "postrm purge"
for gone in /etc/quendo /var/lib/quendo /var/log/quendo /etc/systemd/system/multi-user.target.wants/quendo.service; do
  if [ -e "$gone" ] || [ -L "$gone" ]; then fail "$gone left after purge"; fi
done
if getent passwd quendo >/dev/null || getent group quendo >/dev/null; then fail "account quendo left after purge"; fi
echo "installed package: postinst, start, /health, JSON log, SIGTERM exit 0, purge: ok"
