#!/usr/bin/env bash
# Prepares a Wine prefix for the program: 64-bit, no Mono/Gecko prompts, Chinese and symbol fonts.
# Usage: scripts/wine-prefix.sh [PREFIX]   (default: build/wine). Idempotent.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Wine accepts only an absolute prefix path.
export WINEPREFIX=$(realpath -m "${1:-${WINEPREFIX:-$repo/build/wine}}")
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Bump when the settings below change, so that prefixes made earlier get them too.
version=3
[ "$(cat "$WINEPREFIX/.zd-ready" 2>/dev/null)" = "$version" ] && exit 0
mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
# The program asks for the face 微软雅黑; map it to the installed CJK font. A .reg import loses the
# Chinese value name, reg add keeps it.
LANG=C.UTF-8 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
  /v 微软雅黑 /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
# Glyphs missing from the CJK font (✅ ⏱ ⛔ ❌ 🎯 🟢 ⏹) come from Symbola through font linking.
# Wine finds a linked font by its file name, and Debian's fonts-symbola file is Symbola_hint.ttf.
LANG=C.UTF-8 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v "WenQuanYi Micro Hei" /t REG_MULTI_SZ /d 'Symbola_hint.ttf,Symbola' /f >/dev/null 2>&1
# Menus, message boxes and the Save dialog use the system's UI font (MS Shell Dlg, that is Tahoma),
# whose links point at Windows' own CJK fonts; without one of them their Chinese draws as boxes.
LANG=C.UTF-8 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei\0Symbola_hint.ttf,Symbola' \
  /f >/dev/null 2>&1
wineserver -w
echo "$version" >"$WINEPREFIX/.zd-ready"
