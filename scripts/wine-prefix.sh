#!/usr/bin/env bash
# Prepares a Wine prefix for the program: 64-bit, no Mono/Gecko prompts, Chinese and symbol fonts.
# Usage: scripts/wine-prefix.sh [PREFIX]   (default: build/wine). Idempotent.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${1:-${WINEPREFIX:-$repo/build/wine}}
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/.zd-ready" ] && exit 0
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
# The program asks for the face 微软雅黑; map it to the installed CJK font. A .reg import loses the
# Chinese value name, reg add keeps it.
LANG=C.UTF-8 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
  /v 微软雅黑 /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
# Glyphs missing from the CJK font (✅ ⏱ ⛔ ❌ 🎯 🟢 ▶ ⏹) come from Symbola through font linking.
LANG=C.UTF-8 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v "WenQuanYi Micro Hei" /t REG_MULTI_SZ /d 'Symbola.ttf,Symbola' /f >/dev/null 2>&1
wineserver -w
touch "$WINEPREFIX/.zd-ready"
