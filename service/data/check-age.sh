#!/usr/bin/env bash
# Warns about every pinned data package published more than 150 days ago: the data ages
# whether or not anyone looks. Never fails; the warnings are for whoever runs the build.
# Usage: check-age.sh [--today YYYY-MM-DD] [PACKAGES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
today=$(date -u +%F)
if [ "${1:-}" = "--today" ]; then today=${2:?}; shift 2; fi
packages=${1:-$here/packages.txt}
max_days=150

now=$(date -u -d "$today" +%s)
while read -r name version published _rest; do
  case "$name" in ''|'#'*) continue ;; esac
  if ! then=$(date -u -d "$published" +%s 2>/dev/null); then
    echo "warning: data package $name $version has no readable date (\"$published\") in $packages"
    continue
  fi
  days=$(( (now - then) / 86400 ))
  if [ "$days" -gt "$max_days" ]; then
    echo "warning: data package $name $version is $days days old (published $published; more" \
         "than $max_days): run service/data/update-data.sh"
  fi
done <"$packages"
exit 0
