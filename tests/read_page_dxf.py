"""Reads DXF files with ezdxf and prints what a CAD program would see, as JSON.

Usage: read_page_dxf.py FILE...

For each file: the release, the audit's errors, $HANDSEED, the layer and
linetype tables and every model-space entity with its layer, linetype, colour,
true colour, lineweight, handle and geometry. The caller compares this with
what it wrote.
"""
import json
import sys

import ezdxf


def xy(v):
    return [v[0], v[1]]


def attribs(e):
    d = e.dxf
    return {
        "kind": e.dxftype(),
        "handle": d.get("handle"),
        "layer": d.get("layer"),
        "linetype": d.get("linetype"),
        "color": d.get("color"),
        "true_color": d.get("true_color"),
        "lineweight": d.get("lineweight"),
    }


def entity(e):
    r = attribs(e)
    k = r["kind"]
    d = e.dxf
    if k == "LINE":
        r["pts"] = [xy(d.start), xy(d.end)]
    elif k == "LWPOLYLINE":
        r["pts"] = [[p[0], p[1]] for p in e.get_points("xy")]
        r["bulges"] = [p[2] for p in e.get_points("xyb")]
        r["closed"] = e.closed
        r["width"] = d.get("const_width", 0.0)
    elif k == "POLYLINE":
        r["pts"] = [xy(v.dxf.location) for v in e.vertices]
        r["bulges"] = [v.dxf.get("bulge", 0.0) for v in e.vertices]
        r["vertex_layers"] = [v.dxf.layer for v in e.vertices]
        r["closed"] = e.is_closed
        r["width"] = d.get("default_start_width", 0.0)
    elif k in ("CIRCLE", "ARC"):
        r["pts"] = [xy(d.center)]
        r["radius"] = d.radius
        if k == "ARC":
            r["angles"] = [d.start_angle, d.end_angle]
    elif k == "POINT":
        r["pts"] = [xy(d.location)]
    elif k == "TEXT":
        r["text"] = d.text
        r["pts"] = [xy(d.insert)]
        if d.hasattr("align_point"):
            r["align"] = xy(d.align_point)
        r["height"] = d.height
        r["rotation"] = d.get("rotation", 0.0)
        r["width"] = d.get("width", 1.0)
        r["style"] = d.get("style")
        r["halign"] = d.get("halign", 0)
    elif k == "MTEXT":
        r["text"] = e.text
        r["pts"] = [xy(d.insert)]
        r["height"] = d.char_height
        r["attachment"] = d.get("attachment_point")
        r["width"] = d.get("width")
        r["line_spacing"] = d.get("line_spacing_factor", 1.0)
        r["lines"] = e.plain_text().split("\n")
    elif k == "HATCH":
        r["solid"] = bool(d.solid_fill)
        r["paths"] = [[xy(v) for v in p.vertices] for p in e.paths]
        r["style"] = d.get("hatch_style")
        r["fill_color"] = d.get("color")
    elif k == "IMAGE":
        r["pts"] = [xy(d.insert)]
        r["u"] = list(d.u_pixel)
        r["v"] = list(d.v_pixel)
        r["size"] = list(d.image_size)[:2]
        idef = e.image_def
        r["file"] = idef.dxf.filename if idef is not None else None
    elif k == "SOLID":
        r["pts"] = [xy(d.get(f"vtx{i}")) for i in range(4)]
    return r


def read(path):
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    layers = {}
    for layer in doc.layers:
        layers[layer.dxf.name] = {
            "color": layer.dxf.get("color"),
            "true_color": layer.dxf.get("true_color"),
            "lineweight": layer.dxf.get("lineweight"),
        }
    linetypes = {}
    for lt in doc.linetypes:
        pattern = []
        if lt.pattern_tags is not None:
            pattern = [v for c, v in lt.pattern_tags.tags if c == 49]
        linetypes[lt.dxf.name] = pattern
    seed = doc.header.get("$HANDSEED")
    return {
        "file": path,
        "dxfversion": doc.dxfversion,
        "errors": [f"{err.code}: {err.message}" for err in auditor.errors],
        "handseed": seed,
        "insunits": doc.header.get("$INSUNITS"),
        "layers": layers,
        "linetypes": linetypes,
        "entities": [entity(e) for e in doc.modelspace()],
    }


def main():
    out = []
    for path in sys.argv[1:]:
        try:
            out.append(read(path))
        except Exception as exc:  # reported to the caller as the file's error
            out.append({"file": path, "exception": f"{type(exc).__name__}: {exc}"})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
