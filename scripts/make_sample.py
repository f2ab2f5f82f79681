#!/usr/bin/python3
"""Writes samples/plan.pdf, the sample drawing of `make demo`.

A ground-floor plan on an A3 landscape sheet at 1:100, written as a plain
PDF content stream so that every element is known: walls as wide lines,
door swings as arcs, columns as circles, a dashed axis, a coloured fill,
room names, dimensions and a title block stating the scale "1:100".

Usage: scripts/make_sample.py [output path]   (default samples/plan.pdf)
"""
import math
import os
import sys

MM = 72 / 25.4          # points per millimetre
W, H = 420 * MM, 297 * MM  # A3 landscape
M = 10 * MM             # one metre of the building at 1:100 (10 mm of paper)
OX, OY = 40 * MM, 70 * MM  # plan origin on the sheet
KAPPA = 0.5522847498    # Bezier handle length of a quarter circle


def p(x, y):
    """A building point in metres to sheet points."""
    return OX + x * M, OY + y * M


def fmt(v):
    return ("%.3f" % v).rstrip("0").rstrip(".")


def line(ops, a, b):
    ops.append("%s %s m %s %s l S" % (fmt(a[0]), fmt(a[1]), fmt(b[0]), fmt(b[1])))


def arc_path(cx, cy, r, a0, a1):
    """Bezier segments of the arc from angle a0 to a1 (degrees, ccw)."""
    out = []
    n = max(1, int(math.ceil(abs(a1 - a0) / 90)))
    step = math.radians(a1 - a0) / n
    t = math.radians(a0)
    x0, y0 = cx + r * math.cos(t), cy + r * math.sin(t)
    out.append("%s %s m" % (fmt(x0), fmt(y0)))
    k = 4 / 3 * math.tan(step / 4)
    for _ in range(n):
        t1 = t + step
        x1, y1 = cx + r * math.cos(t1), cy + r * math.sin(t1)
        c1 = (x0 - k * r * math.sin(t), y0 + k * r * math.cos(t))
        c2 = (x1 + k * r * math.sin(t1), y1 - k * r * math.cos(t1))
        out.append("%s %s %s %s %s %s c" % tuple(fmt(v) for v in (*c1, *c2, x1, y1)))
        t, x0, y0 = t1, x1, y1
    return " ".join(out)


def text(ops, x, y, size, s, font="F1", angle=0):
    s = s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    c, si = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    ops.append("BT /%s %s Tf %s %s %s %s %s %s Tm (%s) Tj ET"
               % (font, fmt(size), fmt(c), fmt(si), fmt(-si), fmt(c), fmt(x), fmt(y), s))


def content():
    ops = ["1 J 1 j"]
    # Coloured fills, drawn first so the walls paint over them: the terrace,
    # light green, and the kitchen floor, light blue.
    for rgb, (ax, ay, bx, by) in [("0.75 0.9 0.7", (16, -4, 24, 0)),
                                  ("0.8 0.88 1", (16.1, 7.1, 23.9, 13.9))]:
        x0, y0 = p(ax, ay)
        x1, y1 = p(bx, by)
        ops.append("%s rg %s %s %s %s re f" % (rgb, fmt(x0), fmt(y0), fmt(x1 - x0), fmt(y1 - y0)))

    # Outer walls: one closed wide line.
    ops.append("0 0 0 RG %s w" % fmt(0.25 * M))
    pts = [p(0, 0), p(24, 0), p(24, 14), p(0, 14)]
    ops.append("%s %s m " % (fmt(pts[0][0]), fmt(pts[0][1]))
               + " ".join("%s %s l" % (fmt(a), fmt(b)) for a, b in pts[1:]) + " h S")
    # Inner walls, with door openings.
    ops.append("%s w" % fmt(0.1 * M))
    line(ops, p(16, 0), p(16, 6))
    line(ops, p(16, 7), p(16, 14))
    line(ops, p(16, 7), p(24, 7))
    line(ops, p(9, 14), p(9, 10))
    line(ops, p(0, 10), p(8, 10))

    # Door leaves and swings (hairlines): hinge, radius, start and end angle.
    ops.append("0.4 0.4 0.4 RG 0.5 w")
    for (hx, hy, r, a0, a1) in [(16, 6, 1.0, 90, 180), (8, 10, 1.0, 0, 90), (2, 0, 1.0, 0, 90)]:
        cx, cy = p(hx, hy)
        ops.append(arc_path(cx, cy, r * M, a0, a1) + " S")
        t = math.radians(a1)
        line(ops, (cx, cy), (cx + r * M * math.cos(t), cy + r * M * math.sin(t)))

    # Columns of the terrace: circles, red.
    ops.append("0.8 0 0 RG 1 w")
    for cx in (18, 22):
        x, y = p(cx, -3)
        ops.append(arc_path(x, y, 0.2 * M, 0, 360) + " h S")

    # Building axes: dash-dot, blue.
    ops.append("0 0 0.8 RG 0.35 w [12 4 2 4] 0 d")
    line(ops, p(-1, 7), p(25, 7))
    line(ops, p(12, -5), p(12, 15))
    ops.append("[] 0 d")

    # Dimension line with ticks and its values.
    ops.append("0 0 0 RG 0.35 w")
    line(ops, p(0, 15.2), p(24, 15.2))
    for x in (0, 16, 24):
        a, b = p(x - 0.15, 15.05)
        c, d = p(x + 0.15, 15.35)
        line(ops, (a, b), (c, d))
    ops.append("0 g")
    text(ops, *p(7.4, 15.4), 8, "16.00")
    text(ops, *p(19.5, 15.4), 8, "8.00")
    text(ops, *p(-0.6, 6.3), 8, "14.00", angle=90)

    # Room names; the living room name is not ASCII.
    for (x, y, s) in [(5, 4, "S\351jour"), (19, 10.5, "Kitchen"), (19, 3, "Office"),
                      (3, 12, "Bedroom"), (11.5, 12, "Bath"), (19, -1.5, "Terrace")]:
        text(ops, *p(x, y), 10, s)

    # Title block, bottom right of the sheet.
    ops.append("0 0 0 RG 0.7 w")
    tx, ty = W - 130 * MM, 10 * MM
    ops.append("%s %s %s %s re S" % (fmt(tx), fmt(ty), fmt(120 * MM), fmt(30 * MM)))
    line(ops, (tx, ty + 15 * MM), (tx + 120 * MM, ty + 15 * MM))
    text(ops, tx + 4 * MM, ty + 20 * MM, 14, "GROUND FLOOR PLAN", font="F2")
    text(ops, tx + 4 * MM, ty + 5 * MM, 10, "SCALE 1:100")
    text(ops, tx + 70 * MM, ty + 5 * MM, 8, "plotmill sample")
    return "\n".join(ops) + "\n"


def write_pdf(path, stream):
    data = stream.encode("latin-1")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Resources << /Font << "
         "/F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>" % (fmt(W), fmt(H))).encode(),
        b"<< /Length %d >>\nstream\n" % len(data) + data + b"endstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
        b"<< /Title (Ground floor plan) /Creator (plotmill make_sample.py) >>",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 7 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "samples", "plan.pdf")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    write_pdf(path, content())


if __name__ == "__main__":
    main()
