#!/bin/sh
# Runs Windows test executables under Wine, in a Wine prefix of their own.
#   wine.sh PREFIX start          start a persistent wineserver, create the prefix
#   wine.sh PREFIX run EXE ARGS   run one executable (its exit status is ours)
#   wine.sh PREFIX stop           end every Wine process of the prefix
# Without Wine a test is skipped (status 77), or fails when CI=true.
set -u
prefix=$1
cmd=$2
shift 2

wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
if [ ! -x "$wine" ] || [ ! -x "$server" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "wine64 is not installed ($wine): the Windows tests cannot run" >&2
    exit 1
  fi
  echo "skipped: wine64 is not installed ($wine)" >&2
  exit 77
fi

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No crash dialog or debugger: a crashing test must end with a failure status.
export WINEDLLOVERRIDES="winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

case $cmd in
  start)
    mkdir -p "$prefix"
    # Both would otherwise hold ctest's output pipes open for as long as the
    # server lives.
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$server" -k >/dev/null 2>&1
    "$server" -w >/dev/null 2>&1
    exit 0
    ;;
  run)
    exec "$wine" "$@"
    ;;
  *)
    echo "usage: $0 PREFIX start|stop|run EXE [ARGS...]" >&2
    exit 2
    ;;
esac
