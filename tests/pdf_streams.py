"""Prints the content streams of a PDF, inflated where they are compressed.

Usage: pdf_streams.py FILE.pdf. Used to see what another program drew, without
a PDF library: the drawing operators and colours are plain text once inflated.
"""
import re
import sys
import zlib

data = open(sys.argv[1], "rb").read()
for m in re.finditer(rb"stream\r?\n(.*?)endstream", data, re.S):
    try:
        body = zlib.decompress(m.group(1))
    except zlib.error:
        body = m.group(1)
    sys.stdout.write(body.decode("latin-1"))
    sys.stdout.write("\n")
