"""Reads a DXF file with ezdxf and prints what it found as one JSON object.

Usage: read_dxf.py FILE.dxf [FILE.dxf ...]: one JSON line per file.

Printed keys: acadver, encoding, audit (errors and fixes as text), header
(every header variable as ezdxf holds it after loading), handseed and handles
(the raw file's $HANDSEED and every handle, in file order), tables (entry
names per symbol table, as the file lists them), warnings (what ezdxf logged
while loading and auditing), layers, linetypes, styles, viewport (*Active), entities (model space,
in file order), image_defs, raster_vars, layouts, objects (types in the
OBJECTS section as ezdxf holds them). A file ezdxf cannot read gives
{"read_error": text} and exit status 1.
"""
import io
import json
import logging
import sys

import ezdxf
from ezdxf.lldxf.tagger import ascii_tags_loader


def vec(v):
    return [float(c) for c in v]


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def read(path):
    log = Collect()
    logging.getLogger("ezdxf").addHandler(log)
    try:
        doc = ezdxf.readfile(path)
    except Exception as exc:  # the reader's verdict is the result
        return {"read_error": f"{type(exc).__name__}: {exc}"}
    finally:
        logging.getLogger("ezdxf").removeHandler(log)
    logging.getLogger("ezdxf").addHandler(log)
    auditor = doc.audit()
    logging.getLogger("ezdxf").removeHandler(log)
    out = {
        "warnings": log.messages,
        "acadver": doc.dxfversion,
        "encoding": doc.encoding,
        "audit": {
            "errors": [f"{e.code}: {e.message}" for e in auditor.errors],
            "fixes": [f"{e.code}: {e.message}" for e in auditor.fixes],
        },
    }

    header = {}
    for name in doc.header.varnames():
        value = doc.header[name]
        header[name] = vec(value) if isinstance(value, (tuple, list)) or hasattr(value, "x") else value
    out["header"] = header

    # Handles straight from the file's tags, so duplicates stay visible.
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8" if doc.dxfversion >= "AC1021" else "cp1252")
    handles = []
    tables = {}  # table name -> entry names, as the file lists them
    kind = table = None
    named = False
    prev_code = prev_value = None
    for t in ascii_tags_loader(io.StringIO(text)):
        if t.code == 0:
            kind, named = t.value, False
        if prev_code == 9 and prev_value == "$HANDSEED":
            out["handseed"] = t.value
        elif t.code == 5 or (t.code == 105 and kind == "DIMSTYLE"):
            handles.append(t.value)
        if t.code == 2 and not named:
            named = True
            if kind == "TABLE":
                table = t.value
                tables[table] = []
            elif table is not None and kind == table:
                tables[table].append(t.value)
        if t.code == 0 and t.value == "ENDTAB":
            table = None
        prev_code, prev_value = t.code, t.value
    out["handles"] = handles
    out["tables"] = tables

    out["layers"] = [
        {
            "name": l.dxf.name,
            "color": l.dxf.color,
            "true_color": l.dxf.get("true_color"),
            "lineweight": l.dxf.lineweight,
            "linetype": l.dxf.linetype,
        }
        for l in doc.layers
    ]
    out["linetypes"] = [
        {
            "name": lt.dxf.name,
            "description": lt.dxf.description,
            "length": next((float(t.value) for t in lt.pattern_tags.tags if t.code == 40), None),
            "elements": [float(t.value) for t in lt.pattern_tags.tags if t.code == 49],
        }
        for lt in doc.linetypes
    ]
    out["styles"] = [{"name": s.dxf.name, "font": s.dxf.font} for s in doc.styles]
    vp = doc.viewports.get("*Active")
    if vp:
        v = vp[0]
        out["viewport"] = {"center": vec(v.dxf.center), "height": v.dxf.height}

    msp = doc.modelspace()
    entities = []
    for e in msp:
        rec = {
            "type": e.dxftype(),
            "handle": e.dxf.handle,
            "owner": e.dxf.owner,
            "layer": e.dxf.layer,
            "color": e.dxf.get("color"),
            "true_color": e.dxf.get("true_color"),
        }
        if e.dxftype() == "HATCH":
            rec["solid"] = e.dxf.solid_fill
            rec["style"] = e.dxf.hatch_style
            rec["paths"] = [[vec(v[:2]) for v in p.vertices] for p in e.paths]
        elif e.dxftype() == "IMAGE":
            rec["insert"] = vec(e.dxf.insert)
            rec["u"] = vec(e.dxf.u_pixel)
            rec["v"] = vec(e.dxf.v_pixel)
            rec["size"] = vec(e.dxf.image_size)
            rec["flags"] = e.dxf.flags
            rec["def"] = e.dxf.image_def_handle
            rec["reactor"] = e.dxf.image_def_reactor_handle
        entities.append(rec)
    out["entities"] = entities

    out["image_defs"] = [
        {
            "handle": o.dxf.handle,
            "filename": o.dxf.filename,
            "size": vec(o.dxf.image_size),
            "reactors": list(o.reactors or []),
        }
        for o in doc.objects
        if o.dxftype() == "IMAGEDEF"
    ]
    rv = doc.rootdict.get("ACAD_IMAGE_VARS")
    if rv is not None:
        out["raster_vars"] = {
            "frame": rv.dxf.frame,
            "quality": rv.dxf.quality,
            "units": rv.dxf.units,
        }
    out["layouts"] = [name for name in doc.layouts.names()]
    out["objects"] = [o.dxftype() for o in doc.objects]
    return out


def main(paths):
    status = 0
    for path in paths:
        out = read(path)
        status = 1 if "read_error" in out else status
        print(json.dumps(out))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
