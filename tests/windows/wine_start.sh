#!/bin/sh
# Starts Wine for the test run: the wine server, kept running, and the prefix
# (made on first use), with every output away from CTest's pipe (see
# tests/CMakeLists.txt). WINEPREFIX comes from the test preset; the Wine
# that runs the tests is the first argument.
#
# usage: wine_start.sh [WINE]
set -e
wine=${1:-wine}
if [ -n "${WINEPREFIX:-}" ]; then mkdir -p "$WINEPREFIX"; fi
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running: fine
"$wine" wineboot.exe -u </dev/null >/dev/null 2>&1
