#!/usr/bin/python3
"""Writes every DXF the engine makes of a set of drawings, for comparing two
builds byte for byte (a change that should not change output proves it).

    scripts/output_snapshot.py [--config JSON] PLOTMILL OUTDIR [PDF or FOLDER ...]
    scripts/output_snapshot.py --compare DIR_A DIR_B

The first form converts every PDF given (default: the corpus in shared/
beside the checkout, and samples/plan.pdf) once per DXF release and once as "both" (2010 and R12),
into OUTDIR/<release>/, with the keys of --config (a JSON object, for
instance '{"arc_fit": "tolerant"}') added to each run's configuration, and keeps each run's last message with its times
taken out as <name>.last.json beside the files. The second form compares two
such folders file by file and exits 1 when anything differs.
"""
import filecmp
import json
import os
import subprocess
import sys

RELEASES = ["2000", "2004", "2007", "2013", "2018", "both"]
TIME_KEYS = {"elapsed", "elapsed_text", "time", "t_extract", "t_clean", "t_curves", "t_write"}


def strip_times(value):
    if isinstance(value, dict):
        return {k: strip_times(v) for k, v in value.items() if k not in TIME_KEYS}
    if isinstance(value, list):
        return [strip_times(v) for v in value]
    return value


def pdfs_of(args):
    here = os.path.dirname(os.path.abspath(__file__))
    if not args:
        args = [os.path.join(here, "..", "..", "shared", "corpus"),
                os.path.join(here, "..", "samples", "plan.pdf")]
    found = []
    for a in args:
        if os.path.isdir(a):
            found += sorted(os.path.join(a, f) for f in os.listdir(a) if f.lower().endswith(".pdf"))
        elif os.path.isfile(a):
            found.append(a)
        else:
            sys.exit("no such file or folder: %s" % a)
    return [os.path.abspath(p) for p in found]


def snapshot(exe, outdir, pdfs, extra):
    for release in RELEASES:
        folder = os.path.join(outdir, release)
        os.makedirs(folder, exist_ok=True)
        for pdf in pdfs:
            name = os.path.splitext(os.path.basename(pdf))[0]
            config = {"pdf": pdf, "outdir": folder, "version": release}
            config.update(extra)
            proc = subprocess.run([exe, "convert", json.dumps(config)], capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL)
            lines = proc.stdout.strip().splitlines()
            kind, _, body = (lines[-1] if lines else "").partition(" ")
            msg = strip_times(json.loads(body)) if body else {}
            with open(os.path.join(folder, name + ".last.json"), "w", encoding="utf-8") as f:
                json.dump({"exit": proc.returncode, "kind": kind, "msg": msg}, f, indent=1,
                          ensure_ascii=False, sort_keys=False)
                f.write("\n")
            print("%-8s %-50s exit %d %s" % (release, name, proc.returncode, kind), flush=True)


def relative_bytes(path, root):
    with open(path, "rb") as f:
        data = f.read()
    for form in (os.path.abspath(root), os.path.realpath(root)):
        data = data.replace(form.encode("utf-8"), b"<out>")
    return data


def compare(a, b):
    def walk(root):
        out = set()
        for d, _, files in os.walk(root):
            for f in files:
                out.add(os.path.relpath(os.path.join(d, f), root))
        return out

    fa, fb = walk(a), walk(b)
    bad = 0
    for f in sorted(fa ^ fb):
        print("only in %s: %s" % (a if f in fa else b, f))
        bad += 1
    same = sorted(fa & fb)
    for f in same:
        # Each message holds its own output folder, and a DXF with pictures
        # names their files by absolute path; compare those as relative.
        pa, pb = os.path.join(a, f), os.path.join(b, f)
        equal = filecmp.cmp(pa, pb, shallow=False)
        if not equal and (f.endswith(".last.json") or f.lower().endswith(".dxf")):
            equal = relative_bytes(pa, a) == relative_bytes(pb, b)
        if not equal:
            print("differs: %s" % f)
            bad += 1
    print("%d files compared, %d differences" % (len(same), bad))
    return 1 if bad else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "--compare":
        return compare(argv[1], argv[2])
    extra = {}
    if len(argv) >= 2 and argv[0] == "--config":
        extra = json.loads(argv[1])
        argv = argv[2:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    snapshot(os.path.abspath(argv[0]), os.path.abspath(argv[1]), pdfs_of(argv[2:]), extra)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
