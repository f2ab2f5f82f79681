#!/usr/bin/env bash
# Converts the bundled sample drawing, writes each page's preview beside its
# DXF as "<dxf name>_preview.png", and says where the output is.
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
# A short account of the last message (DONE or ERROR).
/usr/bin/python3 - "$OUT/messages.jsonl" <<'PY' || true
import base64, json, os, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
kind, _, body = lines[-1].partition(" ")
msg = json.loads(body)
if kind != "DONE":
    print(kind, msg.get("message"))
    sys.exit(0)
for r in msg["results"]:
    s = r["stats"]
    ents = ", ".join("%s %s" % (v, k) for k, v in s["entities"].items()
                     if isinstance(v, int) and k not in ("layers",))
    print("page %d: %s" % (r["page"], ", ".join(r["files"].values()) or "no file"))
    print("  scale 1:%g (%s), units %s, %s layers, %s" % (
        r["scale"], r["scale_source"], r["units"], s.get("layers"), ents))
    print("  %.1f s: extract %.1f, clean %.1f, curves %.1f, write %.1f" % (
        s["time"], s["t_extract"], s["t_clean"], s["t_curves"], s["t_write"]))
    files = list(r["files"].values())
    if r["preview"] and files:
        png = os.path.splitext(files[0])[0] + "_preview.png"
        with open(png, "wb") as f:
            f.write(base64.b64decode(r["preview"].partition(",")[2]))
        print("  preview: %s" % png)
    else:
        print("  no preview")
for e in msg["errors"]:
    print("page %d failed: %s" % (e["page"], e["message"]))
print("done in %s" % msg["elapsed_text"])
PY
echo "exit code $rc; every message is in $OUT/messages.jsonl"
echo "== output in $(cd "$OUT" && pwd):"
ls -l "$OUT"
exit $rc
