#!/usr/bin/env bash
# Converts the bundled sample drawing and says where the output is.
# Usage: scripts/demo.sh <build folder>    (called by `make demo`)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
EXE="$BUILD/plotmill"
PDF="samples/plan.pdf"
OUT="out/demo"

mkdir -p "$OUT"
echo "== plotmill version"
"$EXE" version </dev/null
echo "== plotmill info $PDF (page thumbnails shortened)"
"$EXE" info "$PDF" </dev/null | sed -E 's#(data:image/png;base64,)[A-Za-z0-9+/=]{40,}#\1...#g' || true
echo "== plotmill convert $PDF into $OUT"
config="{\"pdf\": \"$PDF\", \"outdir\": \"$OUT\"}"
set +e
"$EXE" convert "$config" </dev/null > "$OUT/messages.jsonl"
rc=$?
set -e
grep -v '^PROGRESS' "$OUT/messages.jsonl" | sed -E 's#(data:image/png;base64,)[A-Za-z0-9+/=]{40,}#\1...#g' || true
echo "exit code $rc; every message is in $OUT/messages.jsonl"
echo "== output in $(cd "$OUT" && pwd):"
ls -l "$OUT"
exit $rc
