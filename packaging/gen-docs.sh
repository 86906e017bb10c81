#!/bin/sh
# Writes the man page and the bash completion from the program's own `tarv -h`, so neither can tell of an option
# or a meaning that the binary does not have.
# usage: gen-docs.sh <tarv binary> <packaging dir> <output dir> <version>
set -eu
tarv="$1"
src="$2"
out="$3"
version="$4"
mkdir -p "$out"
help="$out/tarv.help"
# A sanitizer build's binary must not add a report of its own to the text.
ASAN_OPTIONS=detect_leaks=0 "$tarv" -h 2>"$help" || { echo "gen-docs: $tarv -h failed" >&2; exit 1; }

# The options, one troff paragraph each: "  -name type" (or "  -v<TAB>usage") then "    <TAB>usage" lines.
awk '
  function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.\047]/) s = "\\&" s
    return s
  }
  NR == 1 { next }  # "Usage of <argv0>:"
  /^  -/ {
    line = substr($0, 3)
    usage = ""
    if ((tab = index(line, "\t")) > 0) { usage = substr(line, tab + 1); line = substr(line, 1, tab - 1) }
    n = split(line, part, " ")
    printf ".TP\n\\fB%s\\fR", esc(part[1])
    if (n > 1) printf " \\fI%s\\fR", esc(part[2])
    printf "\n"
    if (usage != "") print esc(usage)
    next
  }
  /^    \t/ { print esc(substr($0, 6)); next }
  { print esc($0) }
' "$help" >"$out/options.troff"

awk -v version="$version" -v options="$out/options.troff" '
  $0 == "@OPTIONS@" { while ((getline line < options) > 0) print line; next }
  { gsub(/@VERSION@/, version); print }
' "$src/tarv.1.in" >"$out/tarv.1"
gzip -9n -c "$out/tarv.1" >"$out/tarv.1.gz"

# Every option name, and the switches (boolean options and keys whose default is "false").
opts="$(awk 'NR > 1 && /^  -[a-z]/ { s = substr($0, 4); sub(/[ \t].*/, "", s); printf "%s ", s }' "$help")"
switches="$(awk '
  NR > 1 && /^  -[a-z]/ { s = substr($0, 4); sub(/[ \t].*/, "", s); name = s; next }
  /\(default "false"\)$/ { printf "%s ", name }
' "$help")"
sed -e "s|@OPTIONS@|${opts% }|" -e "s|@SWITCHES@|${switches% }|" "$src/tarv.bash-completion.in" \
  >"$out/tarv.bash-completion"

gzip -9n -c "$src/changelog" >"$out/changelog.gz"
