// Builds a dense A0 sheet for the speed benchmarks: the AutoCAD plots of the
// corpus tiled like a plotter sheet, 4 x 4 cells, each page scaled into its
// cell as a form XObject, so the sheet holds every path of the tiles.
//
//   mutool run scripts/dense_sheet.js OUT.pdf CELLS CORPUS_DIR
//
// CELLS (1..16) is how many of the 16 cells are filled, row by row; the page
// stays A0 landscape, so 4, 8 and 16 give a quarter, a half and the whole
// sheet's work. The same arguments always give the same file.

var out = scriptArgs[0];
var cells = parseInt(scriptArgs[1] || "16", 10);
var corpus = scriptArgs[2] || "../shared/corpus";
var SOURCES = [
  "acad16_esp32c5_devkitc1_dims_dense.pdf",
  "acad16_esp32c6_devkitc1_dims.pdf",
  "acad16_esp32c6_devkitm1_dims_rot270.pdf",
  "acad_foxit_esp8684_devkitm1_dims.pdf",
  "acad16mac_stair4_2steps.pdf",
  "acad16mac_stair1_minimal.pdf",
];
var W = 3370.39, H = 2383.94;  // A0 landscape, points
var COLS = 4, ROWS = 4;

// An inherited page attribute: the page's own or its nearest parent's.
function inherited(page, key) {
  for (var node = page; node && !node.isNull(); node = node.get("Parent")) {
    var v = node.get(key);
    if (v && !v.isNull()) return v;
  }
  return null;
}

// The page's content streams, decoded and joined.
function contents(page) {
  var c = page.get("Contents");
  var buf = new Buffer();
  var n = c.isArray() ? c.length : 1;
  for (var i = 0; i < n; ++i) {
    buf.writeBuffer((c.isArray() ? c.get(i) : c).readStream());
    buf.writeLine("");
  }
  return buf;
}

var doc = new PDFDocument();
var xobjects = doc.newDictionary();
var body = "";
for (var k = 0; k < cells; ++k) {
  var src = new PDFDocument(corpus + "/" + SOURCES[k % SOURCES.length]);
  var page = src.findPage(0);
  var box = inherited(page, "MediaBox");
  var x0 = box.get(0).valueOf(), y0 = box.get(1).valueOf();
  var pw = box.get(2).valueOf() - x0, ph = box.get(3).valueOf() - y0;
  var form = doc.newDictionary();
  form.put("Type", doc.newName("XObject"));
  form.put("Subtype", doc.newName("Form"));
  form.put("BBox", doc.graftObject(box));
  var res = inherited(page, "Resources");
  if (res) form.put("Resources", doc.graftObject(res));
  var name = "T" + k;
  xobjects.put(name, doc.addStream(contents(page), form));

  // Scale into the cell with a small margin, keeping the aspect.
  var cw = W / COLS, ch = H / ROWS;
  var s = Math.min((cw - 10) / pw, (ch - 10) / ph);
  var col = k % COLS, row = Math.floor(k / COLS);
  var tx = col * cw + (cw - s * pw) / 2 - s * x0;
  var ty = H - (row + 1) * ch + (ch - s * ph) / 2 - s * y0;
  body += "q " + s + " 0 0 " + s + " " + tx + " " + ty + " cm /" + name + " Do Q\n";
}
var resources = doc.newDictionary();
resources.put("XObject", xobjects);
doc.insertPage(-1, doc.addPage([0, 0, W, H], 0, resources, body));
doc.save(out, "compress");
