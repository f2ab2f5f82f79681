#!/usr/bin/python3
"""Converts every PDF of a folder with plotmill and prints a Markdown table:
pages, exit code, wall time, peak memory, entities by kind, layers and the
slowest page of each file.

    scripts/corpus_report.py PLOTMILL FOLDER [OUTDIR]

OUTDIR (a fresh temporary folder by default) receives the DXF files; the
folder of drawings itself is only read.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

KINDS = ["line", "pl", "circle", "arc", "point", "text", "hatch", "solid", "image"]


def convert(exe, pdf, outdir):
    job = os.path.join(outdir, os.path.basename(pdf) + ".job.json")
    with open(job, "w", encoding="utf-8") as f:
        json.dump({"pdf": pdf, "outdir": outdir}, f)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    # Each run in its own shell so that its peak memory is its own.
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", exe, "convert", job],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    peak_kb = int(proc.stderr.strip().splitlines()[-1]) if proc.stderr.strip() else 0
    last = proc.stdout.strip().splitlines()[-1] if proc.stdout.strip() else ""
    kind, _, body = last.partition(" ")
    msg = json.loads(body) if body else {}
    return proc.returncode, wall, cpu, peak_kb, kind, msg


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe, folder = sys.argv[1], sys.argv[2]
    outdir = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="plotmill-corpus-")
    pdfs = sorted(p for p in os.listdir(folder) if p.lower().endswith(".pdf"))
    print("| file | pages | exit | last | wall s | cpu s | peak MB | " + " | ".join(KINDS) +
          " | layers | slowest page (s) |")
    print("|" + "---|" * (9 + len(KINDS)))
    for name in pdfs:
        rc, wall, cpu, peak, kind, msg = convert(exe, os.path.join(folder, name), outdir)
        results = msg.get("results", [])
        counts = {k: 0 for k in KINDS}
        layers = []
        slowest = (0.0, "-")
        for r in results:
            ent = r.get("stats", {}).get("entities", {})
            for k in KINDS:
                counts[k] += ent.get(k, 0)
            layers.append(str(r.get("stats", {}).get("layers", "-")))
            t = r.get("stats", {}).get("time", 0.0)
            if t >= slowest[0]:
                slowest = (t, "p%d %.1f" % (r.get("page", 0), t))
        pages = "%d" % len(results)
        if msg.get("errors"):
            pages += " (+%d err)" % len(msg["errors"])
        print("| %s | %s | %d | %s | %.1f | %.1f | %.0f | %s | %s | %s |" % (
            name, pages, rc, kind, wall, cpu, peak / 1024.0,
            " | ".join(str(counts[k]) for k in KINDS), "/".join(layers) or "-", slowest[1]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
