#!/usr/bin/python3
"""Converts drawings with the Linux engine and with the Windows engine under
Wine and reports every difference between the two:

    scripts/windows/compare_linux.py [--linux EXE | --linux-snapshot DIR] [--windows EXE]
                                     [--out DIR] [--config JSON] [--jobs N] [PDF or FOLDER ...]

Default: the corpus in shared/ beside the checkout and samples/plan.pdf, each
converted whole with {"version": "both"} (a 2010 file and an R12 file per
page) plus the keys of --config, by build/plotmill and by
build-windows/plotmill.exe, into OUT/linux/<name>/ and OUT/windows/<name>/
(OUT: /tmp/plotmill-compare).

With --linux-snapshot, the Linux side is not converted again but taken from
a folder written by scripts/output_snapshot.py (its "both" release, and the
same --config).

Per drawing it checks the exit code, the kind of the last message and the
DONE message without its times (paths relative to the output folder), and
every file written. A DXF counts as identical when its bytes are (absolute
picture paths taken as relative), else as equal within 0.001 when the two
differ only in numbers, each pair within 0.001 of each other (drawing units,
millimetres: the C runtimes' mathematics may differ in a last digit); any
other difference is reported with its first differing line. Exits 1 when
anything differs beyond the tolerance.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from output_snapshot import TIME_KEYS, pdfs_of  # noqa: E402  (the snapshot's drawings and time keys)

TOLERANCE = 0.001


def normalise(value, outdir):
    """A message with its times removed and the output folder written <out>."""
    if isinstance(value, dict):
        return {k: normalise(v, outdir) for k, v in value.items() if k not in TIME_KEYS}
    if isinstance(value, list):
        return [normalise(v, outdir) for v in value]
    if isinstance(value, str):
        return value.replace(outdir, "<out>")
    return value


def convert(cmd, pdf, outdir, extra):
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    config = {"pdf": pdf, "outdir": outdir, "version": "both"}
    config.update(extra)
    proc = subprocess.run(cmd + ["convert", json.dumps(config)], capture_output=True, stdin=subprocess.DEVNULL)
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    kind, _, body = (lines[-1] if lines else "").partition(" ")
    try:
        msg = normalise(json.loads(body), outdir) if body else {}
    except ValueError:
        msg = {"unparsed": body}
    return {"exit": proc.returncode, "kind": kind, "msg": msg, "crlf": b"\r\n" in proc.stdout}


def from_snapshot(snapshot, pdf, outdir):
    """The Linux run of `pdf` as output_snapshot.py kept it: its files copied
    into `outdir`, its last message read back."""
    folder = os.path.join(snapshot, "both")
    name = os.path.splitext(os.path.basename(pdf))[0]
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    mine = re.compile(re.escape(name) + r"(_p\d+)?(_R12|_image_\d+)?( \(\d+\))?\.(dxf|png)$")
    for f in os.listdir(folder):
        if mine.match(f):
            with open(os.path.join(folder, f), "rb") as src:
                data = src.read()
            if f.endswith(".dxf"):  # picture paths as if written into outdir
                data = data.replace(folder.encode("utf-8"), outdir.encode("utf-8"))
            with open(os.path.join(outdir, f), "wb") as dst:
                dst.write(data)
    with open(os.path.join(folder, name + ".last.json"), encoding="utf-8") as f:
        last = json.load(f)
    # Its paths name the snapshot's folder: make them name this one.
    last["msg"] = json.loads(json.dumps(last["msg"]).replace(folder, outdir))
    return {"exit": last["exit"], "kind": last["kind"], "msg": normalise(last["msg"], outdir), "crlf": False}


def dxf_bytes(path, outdir):
    with open(path, "rb") as f:
        data = f.read()
    # Picture paths: absolute in the file, Linux or Windows form.
    windows_form = ("Z:" + outdir.replace("/", "\\")).encode("utf-8")
    for form in (windows_form, outdir.encode("utf-8")):
        i = data.find(form)
        while i >= 0:
            j = i + len(form)
            end = data.find(b"\n", j)
            data = data[:i] + b"<out>" + data[j:end].replace(b"\\", b"/") + data[end:]
            i = data.find(form, i + 5)
    return data


def shown(value):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 80 else "%s... (%d characters)" % (text[:60], len(text))


def differences(a, b, where="$"):
    """(path, a, b) of every place where two messages differ."""
    if isinstance(a, dict) and isinstance(b, dict):
        out = []
        for k in list(a) + [k for k in b if k not in a]:
            out += differences(a.get(k), b.get(k), "%s.%s" % (where, k))
        return out
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            out += differences(x, y, "%s[%d]" % (where, i))
        return out
    return [] if a == b else [(where, shown(a), shown(b))]


def as_number(text):
    try:
        return float(text)
    except ValueError:
        return None


def compare_dxf(a, b):
    """('identical' | 'within' | 'different', detail)"""
    if a == b:
        return "identical", ""
    la, lb = a.split(b"\n"), b.split(b"\n")
    if len(la) != len(lb):
        for i, (x, y) in enumerate(zip(la, lb)):
            if x != y:
                break
        else:
            i = min(len(la), len(lb))
        return "different", "%d against %d lines; first difference at line %d: %r | %r" % (
            len(la), len(lb), i + 1, la[i] if i < len(la) else b"", lb[i] if i < len(lb) else b"")
    numbers, worst = 0, 0.0
    for i, (x, y) in enumerate(zip(la, lb)):
        if x == y:
            continue
        nx, ny = as_number(x.strip()), as_number(y.strip())
        if nx is None or ny is None or abs(nx - ny) > TOLERANCE:
            return "different", "line %d: %r | %r" % (i + 1, x, y)
        numbers += 1
        worst = max(worst, abs(nx - ny))
    return "within", "%d numbers differ, at most by %.3g" % (numbers, worst)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--linux", default=os.path.join(ROOT, "build", "plotmill"))
    ap.add_argument("--linux-snapshot", help="a folder of scripts/output_snapshot.py instead of --linux")
    ap.add_argument("--windows", default=os.path.join(ROOT, "build-windows", "plotmill.exe"))
    ap.add_argument("--out", default="/tmp/plotmill-compare")
    ap.add_argument("--config", default="{}")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("pdfs", nargs="*")
    opts = ap.parse_args(argv)
    extra = json.loads(opts.config)
    os.environ["PLOTMILL_WINDOWS_EXE"] = os.path.abspath(opts.windows)
    builds = {"linux": [os.path.abspath(opts.linux)],
              "windows": [sys.executable, os.path.join(HERE, "plotmill-wine")]}
    pdfs = pdfs_of(opts.pdfs)

    def one(pdf):
        name = os.path.splitext(os.path.basename(pdf))[0]
        runs = {}
        for b, cmd in builds.items():
            outdir = os.path.join(opts.out, b, name)
            if b == "linux" and opts.linux_snapshot:
                runs[b] = from_snapshot(opts.linux_snapshot, pdf, outdir)
            else:
                runs[b] = convert(cmd, pdf, outdir, extra)
        return name, runs

    totals = {"identical": 0, "within": 0, "different": 0}
    problems = 0
    with ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        for name, runs in pool.map(one, pdfs):
            lx, wx = runs["linux"], runs["windows"]
            notes = []
            bad = False
            if (lx["exit"], lx["kind"]) != (wx["exit"], wx["kind"]):
                bad = True
                notes.append("ends differ: linux exit %d %s, windows exit %d %s" % (
                    lx["exit"], lx["kind"], wx["exit"], wx["kind"]))
            elif lx["msg"] != wx["msg"]:
                bad = True
                for where, a, b in differences(lx["msg"], wx["msg"]):
                    notes.append("last message differs at %s: linux %s, windows %s" % (where, a, b))
            dl, dw = os.path.join(opts.out, "linux", name), os.path.join(opts.out, "windows", name)
            fl, fw = set(os.listdir(dl)), set(os.listdir(dw))
            for f in sorted(fl ^ fw):
                bad = True
                notes.append("only from %s: %s" % ("linux" if f in fl else "windows", f))
            counts = {"identical": 0, "within": 0, "different": 0}
            for f in sorted(fl & fw):
                if f.lower().endswith(".dxf"):
                    verdict, detail = compare_dxf(dxf_bytes(os.path.join(dl, f), dl), dxf_bytes(os.path.join(dw, f), dw))
                else:
                    with open(os.path.join(dl, f), "rb") as a, open(os.path.join(dw, f), "rb") as b:
                        verdict, detail = ("identical", "") if a.read() == b.read() else ("different", "bytes differ")
                counts[verdict] += 1
                totals[verdict] += 1
                bad |= verdict == "different"
                if verdict != "identical":
                    notes.append("%s %s: %s" % (f, verdict, detail))
            problems += 1 if bad else 0
            print("%-50s exit %d/%d %-5s files %d identical, %d within %.3f, %d different" % (
                name, lx["exit"], wx["exit"], lx["kind"], counts["identical"], counts["within"], TOLERANCE,
                counts["different"]), flush=True)
            for n in notes:
                print("    " + n, flush=True)
    print("%d drawings: %d files identical, %d equal within %.3f, %d different; %d drawings with differences "
          "beyond the tolerance" % (len(pdfs), totals["identical"], totals["within"], TOLERANCE,
                                    totals["different"], problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
