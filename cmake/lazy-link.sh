#!/bin/sh
# Runs the link of a program with lazy libraries (CantovelaLazyLibraries.cmake).
# When it fails on functions that a heavy library group exports but its list
# does not name, says which list to add each to: the first group (in the
# order of declaration, groups before those that need them) whose libraries
# export the function.
# Usage: sh lazy-link.sh NM GROUPS_FILE LINK_COMMAND...
nm=$1
groups=$2
shift 2
errors=$(mktemp) || exit 1
"$@" 2>"$errors"
status=$?
cat "$errors" >&2
if [ "$status" -ne 0 ] && [ -f "$groups" ]; then
  # mold and lld: "undefined symbol: NAME"; GNU ld: "undefined reference to `NAME'".
  sed -n -e 's/.*undefined symbol: \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' \
    -e "s/.*undefined reference to \`\([A-Za-z_][A-Za-z0-9_]*\)'.*/\1/p" "$errors" | sort -u |
    while read -r symbol; do
      while IFS='|' read -r group list suffix libraries; do
        name=$symbol
        if [ -n "$suffix" ]; then
          case "$symbol" in *"$suffix") name=${symbol%"$suffix"} ;; *) continue ;; esac
        fi
        # shellcheck disable=SC2086 # the libraries are a list
        if "$nm" -D --defined-only $libraries 2>/dev/null | sed 's/@.*//' | grep -q -E " [TiW] $symbol\$"; then
          echo "note: $symbol is a function of the heavy library group $group: add $name to $list" >&2
          break
        fi
      done <"$groups"
    done
fi
rm -f "$errors"
exit "$status"
