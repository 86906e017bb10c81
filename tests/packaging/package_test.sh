#!/usr/bin/env bash
# Builds the Debian package from the build directory, unpacks it with dpkg -x and checks what an operator gets:
# the binary, the unit (verified by systemd-analyze), the account, the configuration and its example.
# usage: package_test.sh <build dir> <source dir>
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/tarv_*.deb)"
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: tarv$' "$work/info" || fail "package name"
grep -q "^ Version: $("$build/tarv" -v)$" "$work/info" || fail "version"
grep -q '^ Depends: .*libcurl' "$work/info" || fail "library dependencies"

dpkg -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for f in usr/bin/tarv usr/lib/systemd/system/tarv.service usr/lib/sysusers.d/tarv.conf etc/tarv/tarv.conf \
         usr/share/doc/tarv/tarv.conf.example usr/share/doc/tarv/README.md; do
  [ -e "$work/root/$f" ] || fail "missing /$f"
done
[ -x "$work/root/usr/bin/tarv" ] || fail "binary not executable"
"$work/root/usr/bin/tarv" -v | grep -qx "$("$build/tarv" -v)" || fail "packaged binary"
cmp -s "$work/root/etc/tarv/tarv.conf" "$src/tarv.conf.example" || fail "configuration is not the example"
grep -qx /etc/tarv/tarv.conf "$work/control/conffiles" || fail "tarv.conf is not a conffile"
[ -x "$work/control/postinst" ] || fail "postinst"
sh -n "$work/control/postinst" && sh -n "$work/control/prerm" || fail "maintainer scripts do not parse"

# The account: systemd-sysusers creates it in an empty root from the packaged file.
mkdir -p "$work/sysroot/etc"
systemd-sysusers --root="$work/sysroot" "$work/root/usr/lib/sysusers.d/tarv.conf" >/dev/null 2>&1 || fail "sysusers"
grep -q '^tarv:x:[0-9]*:[0-9]*:.*:/nonexistent:/usr/sbin/nologin$' "$work/sysroot/etc/passwd" || fail "tarv account"

unit="$work/root/usr/lib/systemd/system/tarv.service"
# Refused configurations must not be restarted; everything else is, after a pause; no root needed.
grep -qx 'RestartPreventExitStatus=2 78' "$unit" || fail "restart prevention"
grep -qx 'Restart=on-failure' "$unit" || fail "restart on failure"
grep -qx 'User=tarv' "$unit" || fail "user"
grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$unit" || fail "capability"
grep -qx 'NoNewPrivileges=true' "$unit" || fail "no new privileges"
grep -q '^LimitNOFILE=' "$unit" || fail "open-file limit"
# systemd-analyze checks the command exists: point it at the unpacked binary.
sed "s|/usr/bin/tarv|$work/root/usr/bin/tarv|" "$unit" >"$work/tarv.service"
systemd-analyze verify "$work/tarv.service" 2>"$work/verify.log" || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
if grep -v '^$' "$work/verify.log" | grep -q .; then cat "$work/verify.log" >&2; fail "systemd-analyze warnings"; fi
echo "package ok: $(basename "$deb")"
