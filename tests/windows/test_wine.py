#!/usr/bin/python3
"""What only the Windows engine can get wrong, checked under Wine: the bytes
of its message lines, and file names outside ASCII in arguments,
configurations, folders and the files it writes.

    tests/windows/test_wine.py [-v]

The engine: PLOTMILL_WINDOWS_EXE, default build-windows/plotmill.exe of this
checkout; exits 77 (skipped) when it or Wine is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXE = os.environ.get("PLOTMILL_WINDOWS_EXE", os.path.join(ROOT, "build-windows", "plotmill.exe"))
CACHE = os.environ.get("PLOTMILL_WINDOWS_CACHE", "/var/cache/plotmill-windows")
SAMPLE = os.path.join(ROOT, "samples", "plan.pdf")


# Opens the file named by its argument as a CAD program does (shared for
# reading only), says "held" and keeps it open until its input closes.
HOLDER_C = r"""
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  HANDLE h = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  printf("held\n");
  fflush(stdout);
  getchar();
  CloseHandle(h);
  return 0;
}
"""


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(*args):
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(CACHE, "wineprefix"))
    env["WINEDEBUG"] = "-all"
    # Wine reads the Unix arguments in the locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    return subprocess.run(["wine", EXE] + list(args), capture_output=True, stdin=subprocess.DEVNULL, env=env,
                          timeout=300)


def messages(stdout):
    out = []
    for line in stdout.decode("utf-8").split("\n"):
        if line:
            kind, _, body = line.partition(" ")
            out.append((kind, json.loads(body)))
    return out


class MessageBytes(unittest.TestCase):
    def test_lines_end_in_a_line_feed_alone(self):
        # version, and a failure's ERROR line after the usage check.
        for args, code, kind in [(["version"], 0, "INFO"), ([], 2, "ERROR"), (["convert", "{}"], 1, "ERROR")]:
            with self.subTest(args=args):
                r = wine(*args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertNotIn(b"\r", r.stdout)
                self.assertTrue(r.stdout.endswith(b"\n"), r.stdout)
                self.assertEqual(messages(r.stdout)[-1][0], kind)

    def test_version_names_the_project_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = next(line.split("VERSION")[1].split()[0] for line in f if line.startswith("project("))
        r = wine("version")
        kind, body = messages(r.stdout)[0]
        self.assertEqual(body["version"], version)
        self.assertTrue(body["mupdf"].startswith("1.21"), body)


class NonAsciiNames(unittest.TestCase):
    """A drawing named in Latin and Cyrillic letters, in such a folder, given
    inline, through a configuration file of such a name, and to info."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plotmill-wine-")
        self.folder = os.path.join(self.tmp, "Zeichnungen_Plán_чертежи")
        os.makedirs(self.folder)
        self.pdf = os.path.join(self.folder, "Plán_схема.pdf")
        shutil.copyfile(SAMPLE, self.pdf)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def check_converted(self, r, outdir):
        self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"))
        kind, done = messages(r.stdout)[-1]
        self.assertEqual(kind, "DONE")
        files = sorted(os.listdir(outdir))
        self.assertIn("Plán_схема.dxf", files)
        self.assertFalse([f for f in files if f.endswith(".part")], files)
        named = [res["files"]["dxf"] for res in done["results"] if "dxf" in res.get("files", {})]
        self.assertIn(windows_path(os.path.join(outdir, "Plán_схема.dxf")), named)
        with open(os.path.join(outdir, "Plán_схема.dxf"), "rb") as f:
            self.assertTrue(f.read().rstrip().endswith(b"EOF"))

    def test_inline_configuration(self):
        outdir = os.path.join(self.tmp, "Ausgabe_вывод")
        config = {"pdf": windows_path(self.pdf), "outdir": windows_path(outdir)}
        self.check_converted(wine("convert", json.dumps(config, ensure_ascii=False)), outdir)

    def test_configuration_file_and_default_folder(self):
        # No outdir: the DXF goes beside the PDF.
        path = os.path.join(self.folder, "Auftrag_задание.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"pdf": windows_path(self.pdf)}, f, ensure_ascii=False)
        self.check_converted(wine("convert", windows_path(path)), self.folder)

    def test_info_names_the_file(self):
        r = wine("info", windows_path(self.pdf))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kind, info = messages(r.stdout)[-1]
        self.assertEqual(kind, "INFO")
        self.assertEqual(info["name"], "Plán_схема.pdf")

    def test_a_drawing_held_by_another_program_is_sidestepped(self):
        # A CAD program holds an open drawing shared for reading only: the
        # engine can neither replace nor delete it and writes beside it.
        holder_c = os.path.join(self.tmp, "holder.c")
        holder = os.path.join(self.tmp, "holder.exe")
        with open(holder_c, "w") as f:
            f.write(HOLDER_C)
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-municode", "-o", holder, holder_c], check=True)
        outdir = os.path.join(self.tmp, "Ausgabe_вывод")
        os.makedirs(outdir)
        held = os.path.join(outdir, "Plán_схема.dxf")
        with open(held, "w") as f:
            f.write("held\n")
        env = dict(os.environ, WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(CACHE, "wineprefix")),
                   WINEDEBUG="-all", LC_ALL="C.UTF-8")
        proc = subprocess.Popen(["wine", holder, windows_path(held)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=env)
        try:
            self.assertEqual(proc.stdout.readline().strip(), b"held")
            config = {"pdf": windows_path(self.pdf), "outdir": windows_path(outdir)}
            r = wine("convert", json.dumps(config, ensure_ascii=False))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            done = messages(r.stdout)[-1][1]
            self.assertEqual(done["results"][0]["files"]["dxf"],
                             windows_path(os.path.join(outdir, "Plán_схема (2).dxf")))
            with open(held) as f:
                self.assertEqual(f.read(), "held\n")
        finally:
            proc.stdin.close()
            proc.wait(timeout=60)
            proc.stdout.close()

    def test_missing_file_is_named_in_the_error(self):
        missing = os.path.join(self.folder, "Fehlt_нет.pdf")
        r = wine("convert", json.dumps({"pdf": windows_path(missing)}, ensure_ascii=False))
        self.assertEqual(r.returncode, 1)
        kind, err = messages(r.stdout)[-1]
        self.assertEqual(kind, "ERROR")
        self.assertIn("Fehlt_нет.pdf", err["message"])


if __name__ == "__main__":
    if not os.path.isfile(EXE) or not shutil.which("wine"):
        print("skipped: no %s or no wine" % EXE)
        sys.exit(77)
    unittest.main()
