#!/usr/bin/env bash
# Builds the Debian package from the build directory, unpacks it with dpkg -x and checks what an operator gets:
# the stripped binary and its debug symbols, the units (verified by systemd-analyze and held to an exposure
# score), the account, the configuration and side files, the man page and completion that tell what `tarv -h`
# tells, the copyright file and the changelog.
# usage: package_test.sh <build dir> <source dir>
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version="$("$build/tarv" -v)"

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/tarv_*.deb)"
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: tarv$' "$work/info" || fail "package name"
grep -q "^ Version: $version$" "$work/info" || fail "version"
grep -q '^ Depends: .*libcurl' "$work/info" || fail "library dependencies"

dpkg -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
root="$work/root"
for f in usr/bin/tarv usr/lib/systemd/system/tarv.service usr/lib/systemd/system/tarv@.service \
         usr/lib/sysusers.d/tarv.conf etc/tarv/tarv.conf etc/tarv/blockList etc/tarv/dns.yml \
         usr/share/doc/tarv/tarv.conf.example usr/share/doc/tarv/README.md usr/share/doc/tarv/copyright \
         usr/share/doc/tarv/changelog.gz usr/share/man/man1/tarv.1.gz usr/share/bash-completion/completions/tarv \
         usr/share/doc/tarv/examples/acme-root.conf usr/share/doc/tarv/examples/grafana-dashboard.json; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ -x "$root/usr/bin/tarv" ] || fail "binary not executable"
"$root/usr/bin/tarv" -v | grep -qx "$version" || fail "packaged binary"
cmp -s "$root/etc/tarv/tarv.conf" "$src/tarv.conf.example" || fail "configuration is not the example"
for f in tarv.conf blockList dns.yml; do
  grep -qx "/etc/tarv/$f" "$work/control/conffiles" || fail "$f is not a conffile"
done
[ -x "$work/control/postinst" ] || fail "postinst"
sh -n "$work/control/postinst" && sh -n "$work/control/prerm" || fail "maintainer scripts do not parse"
grep -q 'try-restart tarv.service' "$work/control/postinst" || fail "no restart on upgrade"

# Stripped, with the debug information in the dbgsym package under the binary's build id.
file "$root/usr/bin/tarv" | grep -q ', stripped' || fail "binary not stripped: $(file "$root/usr/bin/tarv")"
dbgsym="$(ls "$work"/out/tarv-dbgsym_*.ddeb)" || fail "no dbgsym package"
build_id="$(readelf -n "$root/usr/bin/tarv" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
dpkg-deb -c "$dbgsym" | grep -q "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug$" ||
  fail "debug symbols of build id $build_id"

# The side files hold no rule: the node loads them without a "failed" line.
conf="$work/side.conf"
printf 'server_type = trojan\nwebapi_url = http://127.0.0.1:1/\nwebapi_mukey = k\nnode_id = 1\n' >"$conf"
"$build/tarv" -c "$conf" -b "$root/etc/tarv/blockList" -d "$root/etc/tarv/dns.yml" >/dev/null 2>"$work/side.log" || true
grep -q 'Load blockList success, rule num: 0' "$work/side.log" || { cat "$work/side.log" >&2; fail "blockList"; }
grep -q 'Load dns config file success: 0' "$work/side.log" || { cat "$work/side.log" >&2; fail "dns.yml"; }

# The man page and the completion tell every option that `tarv -h` tells, with the same meaning.
"$build/tarv" -h 2>"$work/help" || true
man="$(zcat "$root/usr/share/man/man1/tarv.1.gz")"
grep -q '^\.TH TARV 1 ' <<<"$man" || fail "man page header"
LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$root/usr/share/man/man1/tarv.1.gz" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man page does not render"
[ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man page warnings"; }
tr -s ' \n' ' ' <"$work/man.txt" >"$work/man.flat"
options=0
while IFS= read -r line; do
  case "$line" in
    "  -"*) name="${line#  -}"; name="${name%%[ 	]*}"; options=$((options + 1))
            grep -q -- "-$name" "$work/man.flat" || fail "man page lacks -$name"
            grep -q "\<$name\>" "$root/usr/share/bash-completion/completions/tarv" || [ "$name" = "DNS_<name>" ] ||
              fail "completion lacks -$name" ;;
    "    	"*) text="$(tr -s ' ' <<<"${line#    	}")"
              grep -qF -- "$text" "$work/man.flat" || fail "man page lacks: $text" ;;
  esac
done < <(tail -n +2 "$work/help")
[ "$options" -gt 40 ] || fail "tarv -h listed only $options options"

# Completion of an option name, a kind value and a switch, as bash calls it.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tarv; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/tarv" "$@"
}
[ "$(complete_words tarv -server_t)" = "-server_type" ] || fail "completion of an option"
[ "$(complete_words tarv -type v2)" = "v2board" ] || fail "completion of type"
[ "$(complete_words tarv -vmess_aead '')" = "true false" ] || fail "completion of a switch"
# The kind values it offers are the ones the meanings name.
for kind in type:sspanel-uim,v2board,vnetpanel,proxypanel,whmcs,dj api:webapi,db server_type:v2ray,trojan,ss \
            cert_mode:http,dns log_level:debug,info,warn,error whmcs_net:tcp,ws; do
  key="${kind%%:*}"
  meaning="$(grep -A1 -- "^  -$key string" "$work/help" | tail -1)"
  IFS=, read -ra values <<<"${kind#*:}"
  [ "$(complete_words tarv "-$key" '')" = "${values[*]}" ] || fail "completion of $key"
  for value in "${values[@]}"; do grep -q -- "\<$value\>" <<<"$meaning" || fail "$key: -h does not name $value"; done
done

# Copyright in the machine-readable format; the changelog is Debian's, for this version and maintainer.
head -1 "$root/usr/share/doc/tarv/copyright" | grep -q '^Format: .*copyright-format/1.0/' || fail "copyright format"
zcat "$root/usr/share/doc/tarv/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] || fail "changelog version"
dpkg-parsechangelog -l "$work/changelog" -S Maintainer | grep -qF "$(sed -n 's/^ Maintainer: //p' "$work/info")" ||
  fail "changelog maintainer"
gzip -l "$root/usr/share/doc/tarv/changelog.gz" >/dev/null || fail "changelog.gz"

# The account: systemd-sysusers creates it in an empty root from the packaged file.
mkdir -p "$work/sysroot/etc"
systemd-sysusers --root="$work/sysroot" "$root/usr/lib/sysusers.d/tarv.conf" >/dev/null 2>&1 || fail "sysusers"
grep -q '^tarv:x:[0-9]*:[0-9]*:.*:/nonexistent:/usr/sbin/nologin$' "$work/sysroot/etc/passwd" || fail "tarv account"

unit="$root/usr/lib/systemd/system/tarv.service"
template="$root/usr/lib/systemd/system/tarv@.service"
for u in "$unit" "$template"; do
  # Refused configurations must not be restarted; everything else is, after a pause; no root needed.
  grep -qx 'RestartPreventExitStatus=2 78' "$u" || fail "restart prevention"
  grep -qx 'Restart=on-failure' "$u" || fail "restart on failure"
  grep -qx 'User=tarv' "$u" || fail "user"
  grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$u" || fail "capability"
  grep -qx 'NoNewPrivileges=true' "$u" || fail "no new privileges"
  grep -q '^LimitNOFILE=' "$u" || fail "open-file limit"
done
# The template differs from the unit only in its instance's files.
diff <(grep -v -e '^#' -e '^Description=' -e '^ExecStart=' "$unit") \
     <(grep -v -e '^#' -e '^Description=' -e '^ExecStart=' "$template") >&2 || fail "template and unit differ"

# systemd-analyze checks the command exists: point it at the unpacked binary. Each unit is verified alone and
# with the acme.sh drop-in beside it, and each stays at an exposure score of 3.5 or better.
verify() {  # <dir> <unit file name>
  systemd-analyze verify --man=no "$1/$2" 2>"$work/verify.log" || { cat "$work/verify.log" >&2; fail "verify $2"; }
  if grep -v '^$' "$work/verify.log" | grep -q .; then cat "$work/verify.log" >&2; fail "systemd-analyze warnings: $2"; fi
  systemd-analyze security --offline=true --threshold=35 "$1/$2" >"$work/security.log" 2>&1 ||
    { tail -20 "$work/security.log" >&2; fail "exposure of $2 over 3.5"; }
  echo "$2 ($3): $(grep -o 'Overall exposure level.*' "$work/security.log")"
}
for variant in plain acme; do
  d="$work/units-$variant"
  mkdir -p "$d"
  sed "s|/usr/bin/tarv|$root/usr/bin/tarv|" "$unit" >"$d/tarv.service"
  sed "s|/usr/bin/tarv|$root/usr/bin/tarv|" "$template" >"$d/tarv@node1.service"
  if [ $variant = acme ]; then
    for u in tarv.service tarv@node1.service; do
      mkdir -p "$d/$u.d" && cp "$root/usr/share/doc/tarv/examples/acme-root.conf" "$d/$u.d/acme.conf"
    done
  fi
  verify "$d" tarv.service $variant
  verify "$d" tarv@node1.service $variant
done
grep -qx 'User=root' "$work/units-acme/tarv.service.d/acme.conf" || fail "acme drop-in"
grep -q '^ReadWritePaths=.*/etc/tarv' "$work/units-acme/tarv.service.d/acme.conf" || fail "acme drop-in paths"

# The template's command: the instance's own side files where they exist, the shared ones otherwise.
etc="$work/etc-tarv"
mkdir -p "$etc"
printf '#!/bin/sh\necho "$@"\n' >"$work/args" && chmod +x "$work/args"
cmd="$(sed -n 's/^ExecStart=\/bin\/sh -c //p' "$template")"
cmd="${cmd#\'}" && cmd="${cmd%\'}"
cmd="$(sed -e 's/%i/node1/g' -e 's/\$\$/$/g' -e "s|/etc/tarv|$etc|g" -e "s|/usr/bin/tarv|$work/args|" <<<"$cmd")"
[ "$(sh -c "$cmd")" = "-c $etc/node1.conf -b $etc/blockList -d $etc/dns.yml" ] || fail "template: shared side files"
: >"$etc/node1.blockList" && : >"$etc/node1.dns.yml"
[ "$(sh -c "$cmd")" = "-c $etc/node1.conf -b $etc/node1.blockList -d $etc/node1.dns.yml" ] ||
  fail "template: the instance's side files"
echo "package ok: $(basename "$deb") $(basename "$dbgsym")"
