#!/usr/bin/env bash
# The Debian package, end to end: cpack builds it from the build tree into a scratch
# directory; its contents, control files and conffiles are checked; systemd-analyze
# verifies the unit inside the unpacked tree; then the package is unpacked into a
# scratch root and run the way the unit runs it, inside a private mount and PID
# namespace where scratch copies of /etc and /var stand in for the real ones: postinst
# makes the service account, the directories and the signing key, the server starts as
# the service user with the packaged configuration, answers /health, logs JSON into its
# log file and exits 0 on SIGTERM; postrm purge then removes what postinst made.
# Nothing outside the scratch directory is written.
#
# Usage: package_test.sh <build dir>
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SELF_DIR=$(cd "$(dirname "$0")" && pwd)

# Under CI a missing tool or capability fails the test; elsewhere it skips (77).
unavailable() {
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze unshare setpriv curl python3 timeout; do
  command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed (scripts/install-deps.sh)"
done
[ "$(id -u)" -eq 0 ] || unavailable "needs root: mount namespace, files owned by the service user"
unshare --mount --pid --fork --mount-proc true 2>/dev/null || unavailable "mount and PID namespaces are not available"

S=$(mktemp -d "${TMPDIR:-/tmp}/quendo-package.XXXXXX")
chmod 0755 "$S"
cleanup() {
  # The namespace's mounts vanish with its last process (timeout and --kill-child end
  # it), so this removes scratch files only.
  rm -rf --one-file-system "$S"
}
trap cleanup EXIT

# ---------------------------------------------------------------- build the package
timeout 300 cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$S/cpack" >"$S/cpack.log" 2>&1 ||
  { cat "$S/cpack.log"; fail "cpack failed"; }
DEB=$(find "$S/cpack" -maxdepth 1 -name 'quendo_*.deb')
if [ -z "$DEB" ] || [ "$(echo "$DEB" | wc -l)" -ne 1 ]; then fail "expected one quendo_*.deb, got: $DEB"; fi

# ---------------------------------------------------------------- contents and control
ROOT=$S/root
CONTROL=$S/control
dpkg-deb -x "$DEB" "$ROOT"
dpkg-deb -e "$DEB" "$CONTROL"
dpkg-deb -c "$DEB" >"$S/contents"

# Mode, owner and path of each file that must be there.
for want in "-rwxr-xr-x root/root ./usr/bin/quendo" \
  "-rw-r--r-- root/root ./lib/systemd/system/quendo.service" \
  "-rw-r--r-- root/root ./etc/quendo/menu.json" \
  "-rw-r--r-- root/root ./etc/quendo/rbac_model.conf" \
  "-rw-r--r-- root/root ./etc/quendo/prod/server.toml" \
  "-rw-r--r-- root/root ./etc/quendo/prod/storage.toml" \
  "-rw-r--r-- root/root ./etc/quendo/prod/middleware.toml" \
  "drwxr-xr-x root/root ./etc/quendo/local/"; do
  read -r mode owner path <<<"$want"
  awk -v m="$mode" -v o="$owner" -v p="$path" '$1 == m && $2 == o && $NF == p { found = 1 } END { exit !found }' \
    "$S/contents" || { cat "$S/contents"; fail "package lacks $want"; }
done
# The signing key is made on the host at installation, never shipped.
if grep -q 'secret' "$S/contents"; then fail "package ships a secret file"; fi
if grep -rqiE '^[[:space:]]*(old)?signingkey[[:space:]]*=' "$ROOT/etc"; then fail "packaged configuration sets a signing key"; fi
if grep -rqiE '^[[:space:]]*defaultloginpwd[[:space:]]*=' "$ROOT/etc"; then fail "packaged configuration sets a default login password"; fi
# Metrics, when an operator enables them, listen on loopback only.
awk '/^\[/ { s = $0 } s == "[Util.Prometheus]" && /^Addr = "127.0.0.1"$/ { found = 1 } END { exit !found }' \
  "$ROOT/etc/quendo/prod/middleware.toml" || fail "packaged metrics listener not bound to 127.0.0.1"

# Conffiles: exactly the files under /etc.
(cd "$ROOT" && find etc -type f | sed 's|^|/|' | sort) >"$S/etc-files"
sort "$CONTROL/conffiles" >"$S/conffiles"
diff -u "$S/etc-files" "$S/conffiles" || fail "conffiles differ from the files under /etc"

for script in postinst prerm postrm; do
  [ -x "$CONTROL/$script" ] || fail "maintainer script $script missing or not executable"
done
dpkg-deb -f "$DEB" Package Version Architecture Depends >"$S/fields"
grep -qx 'Package: quendo' "$S/fields" || fail "package name: $(cat "$S/fields")"
# Shared-library dependencies come from dpkg-shlibdeps; useradd comes with passwd.
sed -n 's/^Depends: //p' "$S/fields" | tr ',' '\n' | awk '{ print $1 }' >"$S/depends"
for dep in libc6 libsqlite3-0 libssl3 libstdc++6 passwd; do
  grep -qxF "$dep" "$S/depends" || fail "Depends lacks $dep: $(cat "$S/fields")"
done

# ---------------------------------------------------------------- the unit
UNIT=$ROOT/lib/systemd/system/quendo.service
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }
[ "$(unit_value User)" = quendo ] || fail "unit User"
[ "$(unit_value ProtectSystem)" = strict ] || fail "unit ProtectSystem"
[ "$(unit_value ReadWritePaths)" = "/var/lib/quendo /var/log/quendo" ] || fail "unit ReadWritePaths"
[ "$(unit_value NoNewPrivileges)" = yes ] || fail "unit NoNewPrivileges"
[ "$(unit_value KillSignal)" = SIGTERM ] || fail "unit KillSignal"
# Stopping waits longer than the server's own drain time.
drain=$(sed -n 's/^ShutdownTimeout *= *\([0-9]*\).*/\1/p' "$ROOT/etc/quendo/prod/server.toml")
stop=$(unit_value TimeoutStopSec)
if [ -z "$drain" ] || [ -z "$stop" ] || [ "$stop" -le "$drain" ]; then
  fail "TimeoutStopSec ($stop) not above ShutdownTimeout ($drain)"
fi
EXEC=$(unit_value ExecStart)
WORKDIR=$(unit_value WorkingDirectory)
case "$EXEC" in /usr/bin/quendo\ start\ *) ;; *) fail "unexpected ExecStart: $EXEC" ;; esac

# systemd-analyze verify inside the unpacked tree: the ExecStart binary is checked at its
# path there. The host's own units join it so that the targets the unit names resolve.
cp -an /lib/systemd/system/. "$ROOT/lib/systemd/system/"
if ! out=$(timeout 60 systemd-analyze verify --root="$ROOT" /lib/systemd/system/quendo.service 2>&1) || [ -n "$out" ]; then
  echo "$out"
  fail "systemd-analyze verify is not clean"
fi

# ---------------------------------------------------------------- install and run
# Scratch /etc (a copy of the host's plus the package's) and /var, bound over the real
# ones inside the namespace.
mkdir -p "$S/etc" "$S/var/lib" "$S/var/log" "$S/var/cache" "$S/var/tmp"
chmod 1777 "$S/var/tmp"
ln -s /run "$S/var/run"
cp -a /etc/. "$S/etc/"
rm -rf "$S/etc/quendo" "$S/etc/systemd/system/multi-user.target.wants/quendo.service"
cp -a "$ROOT/etc/quendo" "$S/etc/quendo"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

timeout -k 10 300 unshare --mount --pid --fork --mount-proc --kill-child -- \
  bash "$SELF_DIR/package_test_inner.sh" "$S" "$ROOT" "$CONTROL" "$PORT" "$EXEC" "$WORKDIR" ||
  fail "the installed package did not pass (output above)"
echo "PASS: package $(basename "$DEB")"
