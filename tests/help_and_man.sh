#!/bin/sh
# The options of `pelora --help` and of the man page's OPTIONS section, each
# with its argument's name, must be the same list, so that neither says
# something the other does not. Usage: help_and_man.sh PELORA MANPAGE
set -eu
[ $# -eq 2 ] || { echo "usage: $0 PELORA MANPAGE" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "  -r,--ratio,--tempo R   text" and "  -j,--jobs N:UINT in [1 - 1024]" give
# one line per name: "-r R", "--ratio R", "--tempo R", "-j N", "--jobs N".
COLUMNS=200 "$1" --help | awk '
  /^Options:/ { on = 1; next }
  /^[^ ]/ { on = 0 }
  on && /^  -/ {
    sub(/^ +/, ""); sub(/  .*/, "")
    arg = ""
    if (split($0, part, " ") > 1) { arg = part[2]; sub(/:.*/, "", arg) }
    n = split(part[1], name, ",")
    for (i = 1; i <= n; i++) print name[i] (arg == "" ? "" : " " arg)
  }' | sort >"$work/help"

# ".TP" then ".BR \-r ", " \-\-ratio ", " \-\-tempo " " \fIR\fR" in OPTIONS.
awk '
  /^\.SH/ { on = ($2 == "OPTIONS"); next }
  on && /^\.TP/ { head = 1; next }
  on && head {
    head = 0
    gsub(/\\-/, "-"); gsub(/\\f[BIRP]/, ""); gsub(/"/, " "); gsub(/,/, " ")
    sub(/^\.[A-Z]+ /, "")
    arg = ""; n = 0
    for (i = 1; i <= NF; i++) if ($i ~ /^-/) name[++n] = $i; else if ($i ~ /^[A-Z]+$/) arg = $i
    for (i = 1; i <= n; i++) print name[i] (arg == "" ? "" : " " arg)
  }' "$2" | sort >"$work/man"

[ -s "$work/help" ] || { echo "no options found in --help" >&2; exit 1; }
if ! diff -u --label "pelora --help" --label "$2" "$work/help" "$work/man"; then
  echo "pelora --help and the man page list different options (or arguments)" >&2
  exit 1
fi
