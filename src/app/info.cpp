// The `info` command: what a PDF holds, page by page, in one INFO message.
//
// The first DETAIL_PAGES pages are examined closely (kind, counts, scale,
// thumbnail); later pages are listed with their size, paper and rotation
// only, so that a document of thousands of pages answers quickly. A page
// whose text or thumbnail cannot be made still gets its record; running out
// of memory while reading a text ends the command (core/page_text.h).
#include "app/commands.h"
#include "core/failure.h"
#include "core/messages.h"
#include "core/page_geom.h"
#include "core/page_kind.h"
#include "core/page_text.h"
#include "core/rounding.h"
#include "core/scale.h"
#include "platform/os.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace plotmill {
namespace {

constexpr int DETAIL_PAGES = 60;
constexpr double THUMB_PX = 300.0;  // longer side of a thumbnail, pixels

// The page rendered with its longer side at THUMB_PX pixels, as a PNG data
// URL; null when any step fails.
Json thumbnail(const pdf::Page& page, const PageGeom& geom) {
  const double longer = std::max(geom.w, geom.h);
  if (!(longer > 0) || !std::isfinite(longer)) return nullptr;
  try {
    const double zoom = THUMB_PX / longer;
    const pdf::Pixmap pix = page.render_rgb(pdf::Matrix{zoom, 0, 0, zoom, 0, 0});
    return "data:image/png;base64," + pdf::base64(pix.png());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The PageInfo record of page `index`; `text` receives the page's text for
// the document scale ("" beyond the examined pages).
Json page_info(const pdf::Page& page, int index, std::string& text) {
  const PageGeom geom(page);
  const bool detail = index < DETAIL_PAGES;
  text = detail ? page_text(page).value_or(std::string()) : std::string();
  const PageKind kind = detail ? page_kind(page) : PageKind{"unknown", 0, 0, 0.0};

  Json rec = Json::object();
  rec["index"] = index;
  rec["w_mm"] = round_to(geom.w_mm, 1);
  rec["h_mm"] = round_to(geom.h_mm, 1);
  rec["paper"] = paper_name(geom.w_mm, geom.h_mm);
  rec["rotation"] = page.rotation();
  rec["kind"] = kind.kind;
  rec["paths"] = kind.paths;
  rec["texts"] = kind.texts;
  rec["image_cover"] = kind.image_cover;
  const ScaleGuess scale = detect_scale(std::span<const std::string>(&text, 1));
  rec["scale"] = scale.scale ? Json(*scale.scale) : Json(nullptr);
  rec["thumb"] = detail ? thumbnail(page, geom) : Json(nullptr);
  return rec;
}

}  // namespace

int cmd_info(const std::string& path, const std::optional<std::string>& password) {
  TraceScope scope("info " + path);
  const pdf::Document doc = open_doc(path, password);
  const int count = doc.page_count();

  Json pages = Json::array();
  std::vector<std::string> texts;  // of the examined pages, in page order
  for (int i = 0; i < count; ++i) {
    // Sent before the page is looked at, so the first page reports 0.0.
    emit("PROGRESS", Json{{"stage", "info"},
                          {"percent", round_to(100.0 * i / count, 1)},
                          {"page", i + 1},
                          {"pages", count}});
    TraceScope page_scope("page " + std::to_string(i + 1));
    const pdf::Page page = doc.load_page(i);
    std::string text;
    pages.push_back(page_info(page, i, text));
    if (i < DETAIL_PAGES) texts.push_back(std::move(text));
  }

  std::string creator = doc.metadata("creator");
  if (creator.empty()) creator = doc.metadata("producer");

  Json rec = Json::object();
  rec["file"] = path;
  rec["name"] = os::path(path).filename().string();
  rec["page_count"] = count;
  rec["pages"] = std::move(pages);
  rec["scale"] = scale_json(detect_scale(texts));
  rec["title"] = doc.metadata("title");
  rec["creator"] = creator;
  emit("INFO", rec);
  return 0;
}

}  // namespace plotmill
