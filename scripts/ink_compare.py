#!/usr/bin/python3
"""Compare the ink of two DXF files of one page.

Each file is drawn by ezdxf's drawing front end into an SVG (every entity
in black, lines at their lineweight and at least one pixel, widths and fills
as filled areas, layers drawn whether on or off, texts left out), both in
one frame, then rendered at 300 dpi by mutool. Prints the intersection over
union of the inked pixels:

    ink_compare.py A.dxf B.dxf [--dpi 300] [--keep DIR]

and exits 1 when it falls below --min (0 by default). Needs python3-ezdxf
and numpy (the system python, /usr/bin/python3) and mutool on PATH.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import ezdxf
import numpy as np
from ezdxf.addons.drawing import Frontend, RenderContext
from ezdxf.addons.drawing.backend import Backend

MM_PER_INCH = 25.4


class SvgInk(Backend):
    """Collects a drawing as SVG elements in drawing units, y up."""

    def __init__(self, min_width):
        super().__init__()
        self.items = []
        self.min_width = min_width
        self.box = [float("inf"), float("inf"), float("-inf"), float("-inf")]

    def _see(self, pts):
        for p in pts:
            self.box[0] = min(self.box[0], p[0])
            self.box[1] = min(self.box[1], p[1])
            self.box[2] = max(self.box[2], p[0])
            self.box[3] = max(self.box[3], p[1])

    def _width(self, properties):
        return max(properties.lineweight or 0.0, self.min_width)

    def set_background(self, color):
        pass

    def draw_point(self, pos, properties):
        self._see([pos])
        r = self._width(properties) / 2
        self.items.append(f'<circle cx="{pos.x:.4f}" cy="{pos.y:.4f}" r="{r:.4f}"/>')

    def draw_line(self, start, end, properties):
        self._see([start, end])
        self.items.append(
            f'<line x1="{start.x:.4f}" y1="{start.y:.4f}" x2="{end.x:.4f}" y2="{end.y:.4f}" '
            f'stroke-width="{self._width(properties):.4f}"/>'
        )

    def draw_filled_polygon(self, points, properties):
        pts = list(points)
        if len(pts) < 3:
            return
        self._see(pts)
        d = " ".join(f"{p.x:.4f},{p.y:.4f}" for p in pts)
        self.items.append(f'<polygon points="{d}" stroke="none"/>')

    def draw_text(self, text, transform, properties, cap_height):
        pass

    def get_font_measurements(self, cap_height, font=None):
        from ezdxf.tools.fonts import FontMeasurements

        return FontMeasurements(baseline=0, cap_height=cap_height, x_height=cap_height * 0.5,
                                descender_height=cap_height * 0.2)

    def get_text_line_width(self, text, cap_height, font=None):
        return len(text) * cap_height * 0.7

    def clear(self):
        self.items = []


def collect(path, min_width):
    doc = ezdxf.readfile(path)
    ctx = RenderContext(doc)
    for layer in ctx.layers.values():
        layer.is_visible = True
    back = SvgInk(min_width)
    front = Frontend(ctx, back)
    msp = doc.modelspace()
    front.draw_entities(e for e in msp if e.dxftype() not in ("TEXT", "MTEXT"))
    return back


def render(back, box, dpi, out_dir, name):
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    pt = 72.0 / MM_PER_INCH  # the SVG's units are points for mutool
    svg = os.path.join(out_dir, name + ".svg")
    with open(svg, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{w * pt:.3f}" height="{h * pt:.3f}" '
                f'viewBox="0 0 {w:.4f} {h:.4f}">\n')
        f.write(f'<g transform="translate({-x0:.4f},{y1:.4f}) scale(1,-1)" fill="black" stroke="black" '
                f'stroke-linecap="round" stroke-linejoin="round">\n')
        f.write("\n".join(back.items))
        f.write("\n</g></svg>\n")
    pgm = os.path.join(out_dir, name + ".pgm")
    subprocess.run(["mutool", "draw", "-q", "-r", str(dpi), "-c", "gray", "-o", pgm, svg], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pgm, "rb") as f:
        data = f.read()
    # P5 header: magic, width, height, maxval, each followed by white space.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pw, ph = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=pw * ph, offset=pos + 1).reshape(ph, pw)
    return pixels < 128


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--dpi", type=int, default=300)
    ap.add_argument("--min", type=float, default=0.0, help="exit 1 below this intersection over union")
    ap.add_argument("--keep", help="folder to keep the SVG and PGM files in")
    args = ap.parse_args()

    one_pixel = MM_PER_INCH / args.dpi
    backs = [collect(p, one_pixel) for p in (args.a, args.b)]
    box = [min(b.box[0] for b in backs), min(b.box[1] for b in backs), max(b.box[2] for b in backs),
           max(b.box[3] for b in backs)]
    if not all(np.isfinite(box)):
        print("ink_iou 1.0000 (both empty)")
        return 0
    pad = 2 * one_pixel
    box = [box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad]
    out_dir = args.keep or tempfile.mkdtemp(prefix="ink_")
    os.makedirs(out_dir, exist_ok=True)
    ink = [render(b, box, args.dpi, out_dir, n) for b, n in zip(backs, ("a", "b"))]
    h = min(ink[0].shape[0], ink[1].shape[0])
    w = min(ink[0].shape[1], ink[1].shape[1])
    a, b = ink[0][:h, :w], ink[1][:h, :w]
    union = int(np.count_nonzero(a | b))
    inter = int(np.count_nonzero(a & b))
    iou = inter / union if union else 1.0
    print(f"ink_iou {iou:.4f} ink_a {int(a.sum())} ink_b {int(b.sum())} only_a {int((a & ~b).sum())} "
          f"only_b {int((b & ~a).sum())}")
    if not args.keep:
        for n in ("a", "b"):
            for ext in (".svg", ".pgm"):
                try:
                    os.remove(os.path.join(out_dir, n + ext))
                except OSError:
                    pass
        os.rmdir(out_dir)
    return 0 if iou >= args.min else 1


if __name__ == "__main__":
    sys.exit(main())
