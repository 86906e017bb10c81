#!/bin/bash
# Stands in for acme.sh in the tests. Each run records its argument vector and environment (NUL-separated) as
# <STANDIN_RECORD_DIR>/<n>.args and <n>.env, n counting from 1. Then:
#   - STANDIN_EXIT set: exits with that status;
#   - STANDIN_ACME_SERVER set: obtains the certificate from that ACME directory with lego, answering the HTTP
#     challenge on STANDIN_HTTP_ADDR, and copies it to the --fullchain-file and --key-file paths;
#   - otherwise: exits 0 without writing anything.
# acme.sh's --issue and --renew both become a fresh lego order: lego's own renew only knows certificates in its
# store, and acme.sh's options other than those below (--dns, --force) have no lego counterpart here.
set -u

dir="${STANDIN_RECORD_DIR:?STANDIN_RECORD_DIR not set}"
n=1
while [ -e "$dir/$n.args" ]; do n=$((n + 1)); done
printf '%s\0' "$0" "$@" > "$dir/$n.args.tmp"
env -0 > "$dir/$n.env"
mv "$dir/$n.args.tmp" "$dir/$n.args"
echo "stand-in acme.sh run $n"

[ -n "${STANDIN_EXIT:-}" ] && exit "$STANDIN_EXIT"
[ -z "${STANDIN_ACME_SERVER:-}" ] && exit 0

domain="" keylength="" fullchain="" keyfile="" http=0
while [ $# -gt 0 ]; do
  case "$1" in
    --issue | --renew) ;;
    -d) domain="$2"; shift ;;
    --standalone) http=1 ;;
    --keylength) keylength="$2"; shift ;;
    --fullchain-file) fullchain="$2"; shift ;;
    --key-file) keyfile="$2"; shift ;;
    --dns) http=1; shift ;;  # no DNS provider here: the HTTP challenge stands in
    *) ;;
  esac
  shift
done

case "$keylength" in
  "" | ec-256) keytype=ec256 ;;
  ec-384) keytype=ec384 ;;
  *) echo "unsupported --keylength $keylength" >&2; exit 2 ;;
esac
[ "$http" = 1 ] || { echo "no challenge mode" >&2; exit 2; }

store="$dir/lego"
lego --accept-tos --email "admin@$domain" --server "$STANDIN_ACME_SERVER" --path "$store" \
  --domains "$domain" --key-type "$keytype" --http --http.port "${STANDIN_HTTP_ADDR:?}" run || exit $?
cp "$store/certificates/$domain.crt" "$fullchain" && cp "$store/certificates/$domain.key" "$keyfile"
