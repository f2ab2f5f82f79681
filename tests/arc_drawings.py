"""Drawings with known arcs for round trips through a printer and back.

Usage:
  arc_drawings.py write DIR          writes DIR/<name>.dxf and DIR/<name>.json
  arc_drawings.py cairo FILE.dxf OUT.pdf
                                     prints a drawing with cairo, curves as
                                     Bézier curves, 1:1 on an A3 landscape sheet
  arc_drawings.py score TRUTH.json CONVERTED.dxf
                                     compares a converted drawing with what was
                                     drawn and prints the figures as JSON

Every drawing is in millimetres, placed on an A3 landscape sheet (420 x 297)
with its origin at the sheet's lower-left corner, so a 1:1 print puts each
point at the same paper position. The JSON beside a drawing lists what it
holds: "arcs" (centre, radius, start angle and counter-clockwise sweep in
degrees; a circle has sweep 360; the arcs of bulged polylines are listed
one by one), "lines" (end points, also the edges of polylines and
polygons), "polygons" (regular polygons: centre, circumradius, sides) and
"splines" (length in millimetres).
"""
import json
import math
import os
import sys

import ezdxf

SHEET = (420.0, 297.0)
FRAME = (2.0, 2.0, 418.0, 295.0)


class Drawing:
    def __init__(self, name):
        self.name = name
        self.doc = ezdxf.new("R2010", setup=False)
        self.doc.header["$INSUNITS"] = 4
        self.msp = self.doc.modelspace()
        self.truth = {"arcs": [], "lines": [], "polygons": [], "splines": []}
        # A frame near the sheet's edges: its corners show where a printer
        # really put the drawing.
        x0, y0, x1, y1 = FRAME
        for p, q in (((x0, y0), (x1, y0)), ((x1, y0), (x1, y1)), ((x1, y1), (x0, y1)), ((x0, y1), (x0, y0))):
            self.line(p, q)

    def arc(self, c, r, a0, sweep):
        if sweep >= 360:
            self.msp.add_circle(c, r)
        else:
            self.msp.add_arc(c, r, a0, a0 + sweep)
        self.truth["arcs"].append({"c": list(c), "r": r, "a0": a0, "sweep": sweep, "from": "arc"})

    def line(self, p, q):
        self.msp.add_line(p, q)
        self.truth["lines"].append([list(p), list(q)])

    def polyline(self, pts, bulges, closed=False):
        self.msp.add_lwpolyline([(x, y, b) for (x, y), b in zip(pts, bulges)], format="xyb", close=closed)
        n = len(pts)
        for i in range(n if closed else n - 1):
            p, q, b = pts[i], pts[(i + 1) % n], bulges[i]
            if b == 0:
                self.truth["lines"].append([list(p), list(q)])
                continue
            sweep = 4 * math.atan(b)
            chord = math.dist(p, q)
            r = chord / (2 * abs(math.sin(sweep / 2)))
            # The centre lies left of the chord for a counter-clockwise arc.
            mx, my = (p[0] + q[0]) / 2, (p[1] + q[1]) / 2
            ux, uy = (q[0] - p[0]) / chord, (q[1] - p[1]) / chord
            h = r * math.cos(sweep / 2) * (1 if sweep > 0 else -1)
            c = (mx - uy * h, my + ux * h)
            a0 = math.degrees(math.atan2((p if sweep > 0 else q)[1] - c[1], (p if sweep > 0 else q)[0] - c[0]))
            self.truth["arcs"].append({"c": list(c), "r": r, "a0": a0, "sweep": math.degrees(abs(sweep)),
                                       "from": "bulge"})

    def polygon(self, c, r, n, rot=0.0):
        pts = [(c[0] + r * math.cos(math.radians(rot) + 2 * math.pi * k / n),
                c[1] + r * math.sin(math.radians(rot) + 2 * math.pi * k / n)) for k in range(n)]
        self.msp.add_lwpolyline(pts, close=True)
        self.truth["polygons"].append({"c": list(c), "r": r, "n": n})

    def spline(self, cps):
        s = self.msp.add_open_spline(cps, degree=3)
        pts = [(p.x, p.y) for p in s.construction_tool().approximate(2000)]
        length = sum(math.dist(a, b) for a, b in zip(pts[:-1], pts[1:]))
        self.truth["splines"].append({"length": length, "pts": [list(p) for p in pts[::10]]})

    def save(self, folder):
        self.doc.saveas(os.path.join(folder, self.name + ".dxf"))
        with open(os.path.join(folder, self.name + ".json"), "w") as f:
            json.dump(self.truth, f)


def arcs_drawing():
    """Single arcs from 1 to 200 mm radius and 5 to 350 degrees of sweep."""
    d = Drawing("arcs")
    # (radius, sweep) in rows of growing radius; the small sweeps only where
    # the arc still bows visibly away from its chord (0.1 mm or more).
    rows = [
        (12, [(1, 90), (1, 180), (1, 350), (2, 45), (2, 270), (3, 120), (3, 350), (5, 30), (5, 200),
              (8, 180), (8, 350), (10, 60)]),
        (50, [(12, 300), (15, 15), (20, 90), (20, 240), (25, 10), (30, 45), (30, 330)]),
    ]
    for y, cases in rows:
        x = 5.0
        for k, (r, sw) in enumerate(cases):
            a0 = (37 * k + y) % 360
            d.arc((x + r, y + (12 if r < 12 else 30)), r, a0, sw)
            x += 2 * r + 4
    # Large radii: centres placed so that the swept part lies on the sheet.
    d.arc((60, 120), 40, 0, 150)
    d.arc((60, 215), 50, 30, 20)
    d.arc((300, 60), 60, 80, 5)
    d.arc((250, 100), 60, 40, 100)
    d.arc((100, 120), 80, 50, 30)
    d.arc((210, -60), 200, 70, 40)
    d.arc((210, 400), 150, 240, 60)
    d.arc((300, 170), 120, 30, 30)
    return d


def circles_drawing():
    d = Drawing("circles")
    radii = [1, 1.5, 2, 3, 5, 8, 12, 20, 30, 45, 60, 100]
    x = 5.0
    for r in radii[:-3]:
        d.arc((x + r, 40), r, 0, 360)
        x += 2 * r + 5
    d.arc((60, 170), 45, 0, 360)
    d.arc((200, 170), 60, 0, 360)
    d.arc((310, 148), 100, 0, 360)
    return d


def polylines_drawing():
    """Bulged polylines: rounded rectangles, slots, S curves, arcs between lines."""
    d = Drawing("polylines")

    def rounded_rect(x0, y0, w, h, r):
        t = math.tan(math.pi / 8)
        pts = [(x0 + r, y0), (x0 + w - r, y0), (x0 + w, y0 + r), (x0 + w, y0 + h - r), (x0 + w - r, y0 + h),
               (x0 + r, y0 + h), (x0, y0 + h - r), (x0, y0 + r)]
        d.polyline(pts, [0, t, 0, t, 0, t, 0, t], closed=True)

    rounded_rect(10, 10, 60, 40, 5)
    rounded_rect(90, 10, 30, 20, 2)
    rounded_rect(140, 10, 100, 60, 15)
    # Slots: two half circles joined by lines.
    d.polyline([(260, 20), (320, 20), (320, 30), (260, 30)], [0, 1, 0, 1], closed=True)
    d.polyline([(340, 15), (380, 15), (380, 45), (340, 45)], [0, 1, 0, 1], closed=True)
    # An S curve of two tangent arcs between two lines.
    d.polyline([(10, 100), (40, 100), (60, 120), (80, 140), (110, 140)],
               [0, math.tan(math.radians(90) / 4), -math.tan(math.radians(90) / 4), 0, 0])
    # A line, an arc turning 120 degrees, a line, a sharp corner, an arc.
    d.polyline([(130, 90), (170, 90), (190, 124.64), (170, 160), (230, 160)],
               [0, math.tan(math.radians(120) / 4), 0, -math.tan(math.radians(60) / 4), 0])
    # Arcs meeting at corners: a flower of four petals.
    c, r = (300, 120), 25
    pts = [(c[0] + r * math.cos(k * math.pi / 2), c[1] + r * math.sin(k * math.pi / 2)) for k in range(4)]
    d.polyline(pts, [0.6] * 4, closed=True)
    # A long gentle arc between lines, and a wide arc of a large radius.
    d.polyline([(20, 200), (120, 200), (220, 230), (390, 230)], [0, 0.15, 0, 0])
    d.polyline([(40, 270), (220, 270), (380, 280)], [-0.25, 0, 0])
    return d


def straight_drawing():
    """Lines, polygons with sharp corners and freeform splines: no arc belongs here."""
    d = Drawing("straight")
    for k in range(12):
        a = math.radians(k * 15 + 1)
        p = (30 + 15 * k, 20)
        d.line(p, (p[0] + 40 * math.cos(a) / 3, p[1] + 40 * math.sin(a)))
    for k, (r, n) in enumerate([(2, 6), (5, 6), (20, 6), (2, 8), (5, 8), (20, 8), (40, 6), (40, 8)]):
        d.polygon((30 + 45 * k if k < 6 else 60 + 120 * (k - 6), 100 if k < 6 else 200), r, n, rot=10 * k)
    # A zig-zag and a staircase of long steps.
    zz = [(250 + 10 * k, 200 + (8 if k % 2 else 0)) for k in range(12)]
    d.msp.add_lwpolyline(zz)
    for p, q in zip(zz[:-1], zz[1:]):
        d.truth["lines"].append([list(p), list(q)])
    return d


def splines_drawing():
    d = Drawing("splines")
    d.spline([(20, 20), (60, 80), (100, 10), (140, 90), (180, 30), (220, 60)])
    d.spline([(20, 150), (40, 160), (80, 120), (120, 200), (160, 150), (200, 170), (240, 130), (260, 160)])
    d.spline([(280, 20), (300, 120), (330, 20), (360, 120), (390, 40)])
    # A contour-like line: gentle waves.
    d.spline([(20, 250), (60, 262), (100, 244), (140, 268), (180, 250), (220, 258), (260, 240), (300, 262),
              (340, 250), (380, 256)])
    return d


DRAWINGS = [arcs_drawing, circles_drawing, polylines_drawing, straight_drawing, splines_drawing]


def write(folder):
    os.makedirs(folder, exist_ok=True)
    for make in DRAWINGS:
        make().save(folder)


def bulge_arc(x0, y0, x1, y1, b):
    """The arc a polyline edge with bulge b (not 0) draws: centre, radius and
    signed sweep in radians (positive counter-clockwise)."""
    sweep = 4 * math.atan(b)
    chord = math.hypot(x1 - x0, y1 - y0)
    r = chord / (2 * abs(math.sin(sweep / 2)))
    ux, uy = (x1 - x0) / chord, (y1 - y0) / chord
    h = r * math.cos(sweep / 2) * (1 if sweep > 0 else -1)
    return ((x0 + x1) / 2 - uy * h, (y0 + y1) / 2 + ux * h), r, sweep


def cairo_print(dxf, pdf):
    import cairo

    k = 72 / 25.4
    surface = cairo.PDFSurface(pdf, SHEET[0] * k, SHEET[1] * k)
    ctx = cairo.Context(surface)
    # Millimetres, y up, origin at the sheet's lower-left corner.
    ctx.translate(0, SHEET[1] * k)
    ctx.scale(k, -k)
    ctx.set_line_width(0.25)
    ctx.set_source_rgb(0, 0, 0)

    def arc(c, r, a0, a1, ccw=True):
        (ctx.arc if ccw else ctx.arc_negative)(c[0], c[1], r, a0, a1)

    doc = ezdxf.readfile(dxf)
    for e in doc.modelspace():
        t = e.dxftype()
        ctx.new_path()
        if t == "LINE":
            ctx.move_to(e.dxf.start.x, e.dxf.start.y)
            ctx.line_to(e.dxf.end.x, e.dxf.end.y)
        elif t == "CIRCLE":
            c = e.dxf.center
            ctx.arc(c.x, c.y, e.dxf.radius, 0, 2 * math.pi)
            ctx.close_path()
        elif t == "ARC":
            c = e.dxf.center
            ctx.arc(c.x, c.y, e.dxf.radius, math.radians(e.dxf.start_angle), math.radians(e.dxf.end_angle))
        elif t == "LWPOLYLINE":
            pts = list(e.get_points("xyb"))
            n = len(pts)
            ctx.move_to(pts[0][0], pts[0][1])
            for i in range(n if e.closed else n - 1):
                (x0, y0, b), (x1, y1, _) = pts[i], pts[(i + 1) % n]
                if b == 0:
                    ctx.line_to(x1, y1)
                    continue
                (cx, cy), r, sweep = bulge_arc(x0, y0, x1, y1, b)
                a0 = math.atan2(y0 - cy, x0 - cx)
                arc((cx, cy), r, a0, a0 + sweep, sweep > 0)
            if e.closed:
                ctx.close_path()
        elif t == "SPLINE":
            beziers = list(e.construction_tool().bezier_decomposition())
            ctx.move_to(beziers[0][0].x, beziers[0][0].y)
            for b in beziers:
                ctx.curve_to(b[1].x, b[1].y, b[2].x, b[2].y, b[3].x, b[3].y)
        else:
            continue
        ctx.stroke()
    surface.finish()


def arc_pieces(dxf):
    """Every arc of a converted drawing: ARC, CIRCLE and each bulge, as
    (centre, radius, counter-clockwise start angle, sweep), in degrees."""
    out = []
    for e in ezdxf.readfile(dxf).modelspace():
        t = e.dxftype()
        if t == "CIRCLE":
            out.append(((e.dxf.center.x, e.dxf.center.y), e.dxf.radius, 0.0, 360.0))
        elif t == "ARC":
            sweep = (e.dxf.end_angle - e.dxf.start_angle) % 360
            out.append(((e.dxf.center.x, e.dxf.center.y), e.dxf.radius, e.dxf.start_angle, sweep))
        elif t in ("LWPOLYLINE", "POLYLINE"):
            if t == "LWPOLYLINE":
                pts, closed = list(e.get_points("xyb")), e.closed
            else:
                pts = [(v.dxf.location.x, v.dxf.location.y, v.dxf.get("bulge", 0.0)) for v in e.vertices]
                closed = e.is_closed
            n = len(pts)
            for i in range(n if closed else n - 1):
                (x0, y0, b), (x1, y1, _) = pts[i], pts[(i + 1) % n]
                if b == 0:
                    continue
                c, r, sweep = bulge_arc(x0, y0, x1, y1, b)
                s = (x0, y0) if sweep > 0 else (x1, y1)
                out.append((c, r, math.degrees(math.atan2(s[1] - c[1], s[0] - c[0])), math.degrees(abs(sweep))))
    return out


def on_circle(c, r, deg):
    return (c[0] + r * math.cos(math.radians(deg)), c[1] + r * math.sin(math.radians(deg)))


def seg_dist(p, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    L2 = dx * dx + dy * dy
    t = 0 if L2 == 0 else max(0, min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / L2))
    return math.dist(p, (a[0] + t * dx, a[1] + t * dy))


def score(truth_file, dxf):
    """Figures of one round trip: how many drawn arcs came back as one arc,
    circle or bulge each with centre and radius within 0.1 mm (and ends
    within 0.5 mm or a tenth of the arc's length), how many arcs were written,
    how many lie along drawn lines or splines, and polygons made circles."""
    with open(truth_file) as f:
        truth = json.load(f)
    pieces = arc_pieces(dxf)
    # The printer's scale and offset on each axis, from the frame's corners.
    ends = []
    for e in ezdxf.readfile(dxf).modelspace():
        if e.dxftype() == "LINE":
            ends += [(e.dxf.start.x, e.dxf.start.y), (e.dxf.end.x, e.dxf.end.y)]
        elif e.dxftype() == "LWPOLYLINE":
            ends += [(p[0], p[1]) for p in e.get_points("xy")]
    x0, y0, x1, y1 = FRAME
    got = [min(ends, key=lambda q: math.dist(q, c), default=c) for c in ((x0, y0), (x1, y1))]
    sx, sy = 1.0, 1.0
    ox, oy = 0.0, 0.0
    if all(math.dist(g, c) < 1 for g, c in zip(got, ((x0, y0), (x1, y1)))):
        sx = (got[1][0] - got[0][0]) / (x1 - x0)
        sy = (got[1][1] - got[0][1]) / (y1 - y0)
        ox, oy = got[0][0] - sx * x0, got[0][1] - sy * y0
    for d in truth["arcs"]:
        d["c"] = [sx * d["c"][0] + ox, sy * d["c"][1] + oy]
        d["r"] *= (sx + sy) / 2
    found, worst_c, worst_r = 0, 0.0, 0.0
    missed = []
    for d in truth["arcs"]:
        length = math.radians(d["sweep"]) * d["r"]
        end_tol = max(0.5, 0.1 * length)
        best = None
        for c, r, a0, sw in pieces:
            dc, dr = math.dist(c, d["c"]), abs(r - d["r"])
            if dc > 0.1 or dr > 0.1:
                continue
            if d["sweep"] >= 360 or sw >= 360:
                if d["sweep"] < 360 or sw < 360:
                    continue
            else:
                s0, s1 = on_circle(c, r, a0), on_circle(c, r, a0 + sw)
                t0, t1 = on_circle(d["c"], d["r"], d["a0"]), on_circle(d["c"], d["r"], d["a0"] + d["sweep"])
                if math.dist(s0, t0) > end_tol or math.dist(s1, t1) > end_tol:
                    continue
            if best is None or dc + dr < best[0] + best[1]:
                best = (dc, dr)
        if best:
            found += 1
            worst_c, worst_r = max(worst_c, best[0]), max(worst_r, best[1])
        else:
            missed.append(d)

    def mid(p):
        c, r, a0, sw = p
        return on_circle(c, r, a0 + sw / 2)

    along_lines = sum(1 for p in pieces if p[3] < 360 and any(
        seg_dist(mid(p), a, b) < 0.2 and seg_dist(on_circle(p[0], p[1], p[2]), a, b) < 0.2 and
        seg_dist(on_circle(p[0], p[1], p[2] + p[3]), a, b) < 0.2 for a, b in truth["lines"]))
    polygon_circles = sum(1 for p in pieces for g in truth["polygons"]
                          if p[3] >= 300 and math.dist(p[0], g["c"]) < 1 and abs(p[1] - g["r"]) < 0.3 * g["r"])
    spline_arcs = sum(1 for p in pieces if any(
        min(seg_dist(mid(p), a, b) for a, b in zip(s["pts"][:-1], s["pts"][1:])) < 0.5 for s in truth["splines"]))
    return {
        "printer_scale": [round(sx, 5), round(sy, 5)],
        "printer_offset_mm": [round(ox, 3), round(oy, 3)],
        "drawn": len(truth["arcs"]),
        "found": found,
        "written": len(pieces),
        "worst_centre_mm": round(worst_c, 4),
        "worst_radius_mm": round(worst_r, 4),
        "arcs_along_lines": along_lines,
        "polygons_as_circles": polygon_circles,
        "spline_length_mm": round(sum(s["length"] for s in truth["splines"]), 1),
        "spline_arcs": spline_arcs,
        "missed": missed,
    }


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        write(argv[2])
    elif len(argv) >= 4 and argv[1] == "cairo":
        cairo_print(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == "score":
        json.dump(score(argv[2], argv[3]), sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
