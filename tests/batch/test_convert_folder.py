#!/usr/bin/python3
"""The GNU parallel recipe (scripts/batch/convert-folder.sh) over the ten
smallest corpus drawings and two files that cannot convert: every job is in
the summary with its outcome, the failures are listed and turn the exit code,
each job's messages are kept; per page, a two-page drawing makes two jobs.

    tests/batch/test_convert_folder.py PLOTMILL

Exits 77 (skipped) without GNU parallel or the corpus.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "batch", "convert-folder.sh")
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
ENGINE = None


def summary(path):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    assert rows[0] == ["job", "exit", "outcome", "messages"], rows[0]
    return {r[0]: r[1:] for r in rows[1:]}


class ConvertFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plotmill-batch-")
        self.inbox = os.path.join(self.tmp, "in")
        os.makedirs(self.inbox)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_script(self, *args):
        out = os.path.join(self.tmp, "out")
        r = subprocess.run([SCRIPT, "--jobs", "2", "--engine", ENGINE] + list(args) + [self.inbox, out],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=1800)
        return r, out

    def test_every_job_summarised_and_failures_listed(self):
        pdfs = sorted((f for f in os.listdir(CORPUS) if f.endswith(".pdf")),
                      key=lambda f: os.path.getsize(os.path.join(CORPUS, f)))[:10]
        for f in pdfs:
            os.symlink(os.path.join(CORPUS, f), os.path.join(self.inbox, f))
        with open(os.path.join(self.inbox, "not_a_pdf.pdf"), "w") as f:
            f.write("plain text\n")
        with open(os.path.join(self.inbox, "cut_short.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog")
        r, out = self.run_script()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        jobs = summary(os.path.join(out, "summary.tsv"))
        expected = {f[:-4] for f in pdfs} | {"not_a_pdf", "cut_short"}
        self.assertEqual(set(jobs), expected)
        for name in expected:
            code, outcome, messages = jobs[name]
            bad = name in ("not_a_pdf", "cut_short")
            self.assertEqual((code, outcome), ("1", "failed") if bad else ("0", "ok"), name)
            with open(os.path.join(out, messages), encoding="utf-8") as f:
                last = f.read().splitlines()[-1]
            self.assertTrue(last.startswith("ERROR " if bad else "DONE "), (name, last))
        self.assertIn("2 not converted", r.stderr)
        self.assertIn("not_a_pdf\t1\tfailed", r.stderr)
        self.assertIn("cut_short\t1\tfailed", r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "joblog.tsv")))

    def test_one_job_per_page(self):
        sample = os.path.join(self.tmp, "plan.pdf")
        shutil.copyfile(os.path.join(ROOT, "samples", "plan.pdf"), sample)
        # Two pages: the sample twice over, through the PDF library's own tool.
        two = os.path.join(self.inbox, "two.pdf")
        subprocess.run(["mutool", "merge", "-o", two, sample, sample], check=True, capture_output=True)
        r, out = self.run_script("--per-page")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        jobs = summary(os.path.join(out, "summary.tsv"))
        self.assertEqual(jobs, {"two_p1": ["0", "ok", "messages/two_p1.jsonl"],
                                "two_p2": ["0", "ok", "messages/two_p2.jsonl"]})
        self.assertTrue(os.path.isfile(os.path.join(out, "two_p1.dxf")))
        self.assertTrue(os.path.isfile(os.path.join(out, "two_p2.dxf")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ENGINE = os.path.abspath(sys.argv.pop(1))
    if not shutil.which("parallel") or not os.path.isdir(CORPUS):
        print("skipped: GNU parallel or the corpus is missing")
        sys.exit(77)
    unittest.main()
