#!/usr/bin/env bash
# Two clean builds of the download from one source tree must give the same bytes: the same
# ziduruvoz.exe, the same zip and the same SHA256SUMS. Otherwise nobody can check that a download
# is what the sources make.
#   reproducible-build.sh REPO TOOLCHAIN_FILE [EXE]
# The sources (tracked and new files, as they are now) are copied twice, into folders whose paths
# differ in name and length, with different file times, and built one after the other (so at
# different times), once with the build folder inside the sources and once beside them, under
# different umasks and time zones. EXE, the executable of the build that runs this test, must
# match too: the tests then tested the very file that ships.
set -euo pipefail
repo=$(cd "$1" && pwd)
toolchain=$2
tested_exe=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/zd-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
first=$work/a
second=$work/second-copy-of-the-sources

copy_sources() {  # copy_sources DEST [tar options]
  local dest=$1; shift
  mkdir -p "$dest"
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$dest" "$@"
}

build() {  # build SOURCES BUILD
  local src=$1 out=$2 tc=$toolchain
  case $tc in "$repo"/*) tc=$src/${tc#"$repo"/} ;; esac
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DZD_BUILD_TESTS=OFF >/dev/null
  cmake --build "$out" --target package >/dev/null
}

copy_sources "$first"
copy_sources "$second" --touch
start=$(date +%s)
(umask 022; TZ=UTC build "$first" "$first/build")
(umask 077; TZ=Asia/Shanghai build "$second" "$work/build-of-the-second-copy")
echo "two builds: $(( $(date +%s) - start )) s"

zip_name=$(cd "$first/build" && ls ziduruvoz-*-win64.zip)
failed=0
compare() {  # compare WHAT FILE_A FILE_B
  if cmp -s "$2" "$3"; then
    echo "same $1: $(stat -c %s "$2") bytes, sha256 $(sha256sum <"$2" | cut -d' ' -f1)"
  else
    echo "FAIL: $1 differs: $2 ($(stat -c %s "$2") bytes) and $3 ($(stat -c %s "$3") bytes)"
    echo "first differing bytes (offset, octal a, octal b):"
    cmp -l "$2" "$3" | head -8 || true
    failed=1
  fi
}
compare ziduruvoz.exe "$first/build/ziduruvoz.exe" "$work/build-of-the-second-copy/ziduruvoz.exe"
compare "$zip_name" "$first/build/$zip_name" "$work/build-of-the-second-copy/$zip_name"
compare SHA256SUMS "$first/build/SHA256SUMS" "$work/build-of-the-second-copy/SHA256SUMS"
if [ -n "$tested_exe" ]; then
  compare "ziduruvoz.exe of the tested build" "$first/build/ziduruvoz.exe" "$tested_exe"
fi
# A path of either build in the program would make builds in other folders differ.
for exe in "$first/build/ziduruvoz.exe" "$work/build-of-the-second-copy/ziduruvoz.exe"; do
  if grep -a -q -F "$work" "$exe"; then
    echo "FAIL: $exe contains the build folder's path:"
    grep -a -o -F "$work" "$exe" | head -3
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "reproducible: yes"
exit "$failed"
