#!/usr/bin/python3
"""Fault campaign: damages real drawings the ways real files break and checks
that the engine ends every one of them soundly.

    fault_campaign.py EXE [--mutants N] [--seed S] [--jobs J] [--keep DIR]
                      [--timeout SECONDS] [--memory-mib MIB] [SEED_PDF_OR_FOLDER ...]

Seeds default to ../shared/corpus (files up to 500 kB) and samples/plan.pdf
beside this script's project, plus a few drawings written here: a form that
draws itself, a page tree that contains itself, and an encrypted copy of the
sample (when `mutool` is installed). Each mutant is converted (`convert`,
first two pages, release "both" on every third) and inspected (`info`) under
a time limit and an address-space cap, and checked:

  - exit code 0, 1 or 3, and no signal;
  - every output line a message: KIND, one blank, one JSON object;
  - exactly one final DONE or ERROR for convert (INFO or ERROR for info),
    and it is the last line;
  - no ".part" file left, and every DXF written opens in ezdxf.

It prints a table per mutation kind and keeps every failed mutant, with the
command that failed, in the --keep folder (default ./fault_campaign_failures)
for replay. Exit status 1 when any mutant failed.
"""
import argparse
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

KINDS_CONVERT_END = {"DONE", "ERROR"}
KINDS_INFO_END = {"INFO", "ERROR"}
MESSAGE = re.compile(r"^([A-Z]+) (\{.*\})$")

ABSURD_NUMBERS = [b"99999999999999999999999999999999999999", b"-99999999999999999999999999999",
                  b"1e400", b"nan", b"-0", b"0", b"340282346638528859811704183484516925440.0",
                  b"0.0000000000000000000000000000001", b"-2147483649", b"4294967296", b"1.#INF"]


# ---------------------------------------------------------------- mutations

def spans(data, start_pat, end_pat):
    """(start, end) of every region from start_pat to end_pat."""
    out = []
    for m in re.finditer(start_pat, data):
        e = data.find(end_pat, m.end())
        if e > 0:
            out.append((m.end(), e))
    return out


def streams(data):
    """(dict_start, data_start, data_end) of every stream."""
    out = []
    for m in re.finditer(rb"stream\r?\n", data):
        if data[max(0, m.start() - 3):m.start()] == b"end":
            continue
        e = data.find(b"endstream", m.end())
        if e < 0:
            continue
        d = data.rfind(b"obj", 0, m.start())
        out.append((d if d >= 0 else 0, m.end(), e))
    return out


def truncate_random(data, rng):
    return data[:rng.randrange(1, len(data))]


def truncate_at_object(data, rng):
    cuts = [m.end() for m in re.finditer(rb"endobj", data)] + [m.start() for m in re.finditer(rb"\d+ 0 obj", data)]
    return data[:rng.choice(cuts)] if cuts else truncate_random(data, rng)


def flip_bytes(data, lo, hi, rng, count=None):
    b = bytearray(data)
    for _ in range(count or rng.randint(1, 16)):
        i = rng.randrange(lo, hi)
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


def flip_content(data, rng):
    s = streams(data)
    if not s:
        return flip_bytes(data, 0, len(data), rng)
    _, a, e = rng.choice(s)
    return flip_bytes(data, a, max(a + 1, e), rng) if e > a else data


def flip_xref(data, rng):
    x = data.rfind(b"xref")
    if x < 0:
        x = data.rfind(b"startxref")
    return flip_bytes(data, max(0, x), len(data), rng)


def wrong_length(data, rng):
    ms = list(re.finditer(rb"/Length (\d+)", data))
    if not ms:
        return truncate_random(data, rng)
    m = rng.choice(ms)
    n = int(m.group(1))
    new = rng.choice([0, n // 2, n - 1, n + 1, n * 10, 999999999, -5])
    return data[:m.start(1)] + str(new).encode() + data[m.end(1):]


def broken_flate(data, rng):
    s = [t for t in streams(data) if b"FlateDecode" in data[t[0]:t[1]]]
    if not s:
        return flip_content(data, rng)
    _, a, e = rng.choice(s)
    if e - a < 4:
        return data
    if rng.random() < 0.5:  # the middle scrambled
        return flip_bytes(data, a + 2, e, rng, rng.randint(1, 64))
    cut = rng.randrange(a + 2, e)  # the end cut off, the length kept
    return data[:cut] + b"\x00" * (e - cut) + data[e:]


def delete_object(data, rng):
    objs = list(re.finditer(rb"\d+ 0 obj.*?endobj", data, re.S))
    if not objs:
        return truncate_random(data, rng)
    m = rng.choice(objs)
    return data[:m.start()] + b" " * (m.end() - m.start()) + data[m.end():]


def cycle(data, rng):
    """A page tree or a form that contains itself."""
    pages = re.search(rb"(\d+) 0 obj\s*<<[^>]*?/Type\s*/Pages", data)
    forms = list(re.finditer(rb"(\d+) 0 obj\s*<<[^>]*?/Subtype\s*/Form", data))
    if forms and rng.random() < 0.5:
        m = rng.choice(forms)
        n = m.group(1)
        # The form's resources name itself; its content calls it.
        ins = b"/Resources << /XObject << /Self " + n + b" 0 R >> >> "
        at = m.end()
        return data[:at] + b" " + ins + data[at:]
    if pages:
        n = pages.group(1)
        k = data.find(b"/Kids", pages.start())
        b = data.find(b"[", k)
        if k > 0 and b > 0:
            return data[:b + 1] + n + b" 0 R " + data[b + 1:]
    return delete_object(data, rng)


def absurd_numbers(data, rng):
    """Numbers in content operators or dictionaries replaced by absurd ones;
    a deflated content stream is inflated, changed and deflated again."""
    s = streams(data)
    if s and rng.random() < 0.6:
        d, a, e = rng.choice(s)
        raw = data[a:e]
        flate = b"FlateDecode" in data[d:a]
        try:
            text = zlib.decompress(raw) if flate else raw
        except zlib.error:
            text = None
        if text:
            nums = list(re.finditer(rb"(?<![A-Za-z/])-?\d+(\.\d+)?", text[:200000]))
            if nums:
                t = bytearray(text)
                for m in sorted(rng.sample(nums, min(len(nums), rng.randint(1, 8))), key=lambda m: -m.start()):
                    t[m.start():m.end()] = rng.choice(ABSURD_NUMBERS)
                body = zlib.compress(bytes(t)) if flate else bytes(t)
                head = re.sub(rb"/Length \d+", b"/Length " + str(len(body)).encode(), data[d:a], count=1)
                return data[:d] + head + body + data[e:]
    nums = list(re.finditer(rb"(?<=[ \[/A-Za-z])(-?\d+(\.\d+)?)(?=[ \]>/])", data))
    if not nums:
        return truncate_random(data, rng)
    m = rng.choice(nums)
    return data[:m.start()] + rng.choice(ABSURD_NUMBERS) + data[m.end():]


def huge_dimensions(data, rng):
    choice = rng.randrange(4)
    if choice == 0:
        box = rng.choice([b"[0 0 1e9 1e9]", b"[0 0 14400000 14400000]", b"[0 0 0 0]", b"[10 10 -500 -500]",
                          b"[0 0 3 3]", b"[nan 0 1 1]"])
        return re.sub(rb"/MediaBox\s*\[[^\]]*\]", b"/MediaBox " + box, data, count=rng.randint(1, 3))
    if choice == 1:
        return re.sub(rb"/Width \d+", b"/Width " + rng.choice([b"100000", b"2147483647", b"0", b"-1"]), data,
                      count=rng.randint(1, 3))
    if choice == 2:
        return re.sub(rb"/Height \d+", b"/Height " + rng.choice([b"100000", b"2147483647", b"0"]), data,
                      count=rng.randint(1, 3))
    return re.sub(rb"/Type\s*/Page\b", b"/Type /Page /UserUnit 75000", data, count=1)


MUTATIONS = {
    "truncate_random": truncate_random,
    "truncate_at_object": truncate_at_object,
    "flip_content": flip_content,
    "flip_xref": flip_xref,
    "wrong_length": wrong_length,
    "broken_flate": broken_flate,
    "delete_object": delete_object,
    "cycle": cycle,
    "absurd_numbers": absurd_numbers,
    "huge_dimensions": huge_dimensions,
    "wrong_password": lambda data, rng: data,  # the file kept, a wrong password given
}


# ---------------------------------------------------------------- seeds

def minimal_pdf(objects):
    """A PDF of the given object bodies (numbered from 1), with an xref."""
    out = b"%PDF-1.7\n"
    offs = []
    for i, o in enumerate(objects):
        offs.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offs:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, x)
    return out


def stream_obj(dict_items, body):
    return b"<< " + dict_items + b" /Length %d >>\nstream\n" % len(body) + body + b"\nendstream"


def written_seeds(folder):
    """Drawings written here: lines, a fill, text, a form calling itself, a
    page tree containing itself, and an image."""
    content = (b"1 w 50 50 m 500 50 l 500 300 l S 0 0 1 rg 100 100 200 80 re f "
               b"BT /F1 12 Tf 60 320 Td (SCALE 1:50) Tj ET /Fm Do /Im 0 0 0 0 cm Do")
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    res = b"/Resources << /Font << /F1 5 0 R >> /XObject << /Fm 6 0 R /Im 7 0 R >> >>"
    seeds = {
        "written_form_cycle.pdf": minimal_pdf([
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 420] /Contents 4 0 R " + res + b" >>",
            stream_obj(b"", content),
            font,
            stream_obj(b"/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << /Fm 6 0 R >> >>",
                       b"0 0 m 10 10 l S /Fm Do"),
            stream_obj(b"/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                       b"/BitsPerComponent 8", b"\x00\xff\xff\x00"),
        ]),
        "written_tree_cycle.pdf": minimal_pdf([
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 420] /Contents 4 0 R >>",
            stream_obj(b"", b"1 w 0 0 m 100 100 l S"),
        ]),
    }
    paths = []
    for name, data in seeds.items():
        p = os.path.join(folder, name)
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    return paths


def seeds_of(args, folder, root):
    found = []
    for a in args.seeds or [os.path.join(root, "..", "shared", "corpus"), os.path.join(root, "samples")]:
        if os.path.isdir(a):
            found += sorted(os.path.join(a, f) for f in os.listdir(a) if f.lower().endswith(".pdf"))
        elif os.path.isfile(a):
            found.append(a)
    found = [f for f in found if os.path.getsize(f) <= args.max_seed_bytes]
    found += written_seeds(folder)
    encrypted = []
    if shutil.which("mutool"):
        for f in list(found)[:3]:
            e = os.path.join(folder, "encrypted_" + os.path.basename(f))
            r = subprocess.run(["mutool", "clean", "-E", "aes-256", "-U", "right", "-O", "owner", f, e],
                               capture_output=True, stdin=subprocess.DEVNULL)
            if r.returncode == 0:
                encrypted.append(e)
    return found + encrypted, set(encrypted)


# ---------------------------------------------------------------- running

def limit(memory_mib):
    def apply():
        os.setsid()
        cap = memory_mib << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


def run(cmd, timeout, memory_mib):
    """(exit code or -signal, stdout, seconds, timed_out)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         preexec_fn=limit(memory_mib))
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out, time.monotonic() - start, False
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        return p.returncode, out, time.monotonic() - start, True


def check_output(code, out, timed_out, ends, allowed=(0, 1, 3)):
    """The faults in one run's output, as short texts."""
    faults = []
    if timed_out:
        return ["hang"]
    if code < 0:
        return ["crash (signal %d)" % -code]
    if code not in allowed:
        faults.append("exit %d" % code)
    try:
        lines = out.decode("utf-8").split("\n")
    except UnicodeDecodeError:
        return faults + ["output not UTF-8"]
    if lines and lines[-1] == "":
        lines.pop()
    else:
        faults.append("last line not ended")
    kinds = []
    for line in lines:
        m = MESSAGE.match(line)
        body = None
        if m:
            try:
                body = json.loads(m.group(2))
            except ValueError:
                body = None
        if not m or not isinstance(body, dict):
            faults.append("invalid line: " + line[:120])
            break
        kinds.append(m.group(1))
    finals = [k for k in kinds if k in ends]
    if len(finals) != 1 or not kinds or kinds[-1] not in ends:
        faults.append("final messages %s" % finals)
    return faults


def check_dxfs(outdir):
    faults = []
    import ezdxf  # noqa: E402  (only where the campaign checks files)
    for f in os.listdir(outdir):
        p = os.path.join(outdir, f)
        if f.endswith(".part"):
            faults.append("left " + f)
        elif f.lower().endswith(".dxf"):
            try:
                ezdxf.readfile(p)
            except Exception as e:  # any reader failure is the file's fault
                faults.append("DXF does not open: %s: %s" % (f, str(e)[:100]))
    return faults


def one_mutant(i, seed_path, kind, args, workdir, encrypted):
    rng = random.Random(args.seed * 1000003 + i)
    with open(seed_path, "rb") as f:
        data = f.read()
    mutant = MUTATIONS[kind](data, rng)
    folder = os.path.join(workdir, "m%06d" % i)
    os.makedirs(folder)
    pdf = os.path.join(folder, "mutant.pdf")
    with open(pdf, "wb") as f:
        f.write(mutant)
    outdir = os.path.join(folder, "out")
    config = {"pdf": pdf, "outdir": outdir, "pages": [0, 1]}
    if i % 3 == 0:
        config["version"] = "both"
    password = None
    if kind == "wrong_password" or seed_path in encrypted:
        password = rng.choice(["", "wrong", "right", "\u00e9t\u00e9", "x" * 200])
        config["password"] = password
    faults, seconds = [], 0.0
    commands = [[args.exe, "convert", json.dumps(config)], [args.exe, "info", pdf]]
    if password is not None:
        commands[1] += ["--password", password]
    for cmd, ends in zip(commands, [KINDS_CONVERT_END, KINDS_INFO_END]):
        code, out, secs, timed_out = run(cmd, args.timeout, args.memory_mib)
        seconds += secs
        f = check_output(code, out, timed_out, ends)
        if f:
            faults += ["%s: %s" % (cmd[1], x) for x in f]
    if os.path.isdir(outdir):
        faults += check_dxfs(outdir)
    if faults:
        keep = os.path.join(args.keep, "%s_%06d_%s" % (kind, i, os.path.basename(seed_path)))
        os.makedirs(keep, exist_ok=True)
        shutil.copy(pdf, os.path.join(keep, "mutant.pdf"))
        with open(os.path.join(keep, "what.json"), "w") as f:
            json.dump({"seed": seed_path, "kind": kind, "faults": faults, "config": config,
                       "commands": commands}, f, indent=1)
    shutil.rmtree(folder, ignore_errors=True)
    return kind, faults, seconds


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("exe")
    ap.add_argument("seeds", nargs="*")
    ap.add_argument("--mutants", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--memory-mib", type=int, default=4096)
    ap.add_argument("--max-seed-bytes", type=int, default=500_000)
    ap.add_argument("--keep", default="fault_campaign_failures")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    args.keep = os.path.abspath(args.keep)

    workdir = tempfile.mkdtemp(prefix="fault-campaign-")
    try:
        seeds, encrypted = seeds_of(args, workdir, root)
        kinds = sorted(MUTATIONS)
        plan = [(i, seeds[(i // len(kinds)) % len(seeds)], kinds[i % len(kinds)]) for i in range(args.mutants)]
        start = time.monotonic()
        table = {k: {"mutants": 0, "failed": 0, "seconds": 0.0} for k in kinds}
        failures = []
        done = 0
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for kind, faults, secs in pool.map(lambda p: one_mutant(*p, args, workdir, encrypted), plan):
                row = table[kind]
                row["mutants"] += 1
                row["seconds"] += secs
                if faults:
                    row["failed"] += 1
                    failures.append((kind, faults))
                done += 1
                if done % 500 == 0:
                    print("%d of %d mutants, %d failed, %.0f s" % (done, len(plan), len(failures),
                                                                   time.monotonic() - start), flush=True)
        elapsed = time.monotonic() - start
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("\n%-20s %8s %8s %12s" % ("mutation", "mutants", "failed", "mean s"))
    for k in kinds:
        r = table[k]
        print("%-20s %8d %8d %12.2f" % (k, r["mutants"], r["failed"], r["seconds"] / max(r["mutants"], 1)))
    total_failed = sum(r["failed"] for r in table.values())
    print("%-20s %8d %8d" % ("all", len(plan), total_failed))
    print("seeds: %d (%d encrypted); took %.0f s with %d jobs" % (len(seeds), len(encrypted), elapsed, args.jobs))
    for kind, faults in failures[:50]:
        print("FAILED %s: %s" % (kind, "; ".join(faults)[:300]))
    if failures:
        print("failed mutants kept in", args.keep)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
