#!/usr/bin/env bash
# The Windows engine's tests under Wine (make test-windows):
#   1. tests/windows/test_wine.py: message bytes, names outside ASCII;
#   2. the end-to-end tests of the Linux suite (they run the engine and read
#      its DXF files with ezdxf and LibreCAD), with build-windows/plotmill.exe
#      in the engine's place through scripts/windows/plotmill-wine.
#   scripts/windows/test.sh [LINUX_BUILD_DIR]   (default: build)
# Left out of 2: the tests that cap the engine's memory or file size with
# ulimit (Wine itself does not start under such caps) and the ones that
# call the engine's functions directly rather than the executable.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
CACHE=${PLOTMILL_WINDOWS_CACHE:-/var/cache/plotmill-windows}
export PLOTMILL_WINDOWS_EXE=${PLOTMILL_WINDOWS_EXE:-$ROOT/build-windows/plotmill.exe}
export WINEPREFIX=${WINEPREFIX:-$CACHE/wineprefix}
export WINEDEBUG=-all
export LC_ALL=C.UTF-8
JOBS=${JOBS:-2}

[ -f "$PLOTMILL_WINDOWS_EXE" ] || { echo "no $PLOTMILL_WINDOWS_EXE: run make windows" >&2; exit 1; }

# One Wine server for the whole run: each start of the engine then takes a
# tenth of a second instead of a second or more. The first use of a prefix
# creates it (about 15 s).
wineboot -i >/dev/null 2>&1 </dev/null || true
# Refused (status 2) when a server of the prefix runs already: that one
# serves the run just as well.
wineserver -p || true
trap 'wineserver -k 2>/dev/null || true' EXIT

status=0
echo "== tests/windows/test_wine.py"
python3 "$ROOT/tests/windows/test_wine.py" -v </dev/null || status=1

# The tests that start the engine, by name (GoogleTest filters); among
# them, the ones whose engine runs under a ulimit are excluded.
E2E='^(Corpus/)?(Cli|ConvertRun|CorpusConvert|ConvertPictures|CorpusPictures|Info|PreviewConvert|ConvertWide|ArcRoundTrip)\.'
E2E+='|^ConfigValues\.VersionAndPages$|^ExtractImages\.UprightOnRotatedPages$'
E2E+='|^ExtractImagesBadInput\.PageConvertsWithoutCrash$|^ScanConvert\.DriverPath$'
E2E_EXCLUDE='OutOfMemory|FailedWriteKeepsTheEarlierFile'
echo "== end-to-end tests with the Windows engine"
(cd "$BUILD" && PLOTMILL_TEST_EXE="$ROOT/scripts/windows/plotmill-wine" \
   ctest --output-on-failure -j "$JOBS" -R "$E2E" -E "$E2E_EXCLUDE" </dev/null) || status=1
exit $status
