// The picture stage: a private copy of the PDF, the inventory and its
// groups, then per group the render of the pictures-only page, the masks
// painted back, the ink crop and the PNG file.
#include "core/images/images_imp.h"
#include "core/page_geom.h"
#include "core/progress.h"

#include "core/open_pdf.h"
#include "platform/os.h"
#include "platform/png.h"

#include <algorithm>
#include <cstdio>

namespace plotmill {
namespace {

using namespace images_imp;
namespace fs = std::filesystem;

// What a group is rendered from and placed with.
struct PageSide {
  const pdf::PicturesPage& pictures;
  pdf::Matrix rotation;  // page space -> displayed page
  pdf::Rect shown;       // the displayed page, points
  double h_mm = 0;
  double area_mm2 = 1;   // page area, at least 1
};

// Renders, masks and crops one group and saves it as `file`; nothing (and
// no file) when the group shows no picture.
std::optional<ImageItem> save_group(const PageSide& side, const std::vector<Place>& places,
                                    const std::vector<size_t>& members,
                                    const std::vector<Fill>& fills, const fs::path& file) {
  pdf::Rect box = places[members[0]].box;
  int64_t first_seq = places[members[0]].seq;
  double density = 0;
  for (const size_t m : members) {
    const Place& p = places[m];
    box = {std::min(box.x0, p.box.x0), std::min(box.y0, p.box.y0), std::max(box.x1, p.box.x1),
           std::max(box.y1, p.box.y1)};
    first_seq = std::min(first_seq, p.seq);
    density = std::max(density, p.density);
  }
  const pdf::Rect rect = pdf::intersect(pdf::normalize(pdf::transform(box, side.rotation)), side.shown);
  if (rect.is_empty()) return std::nullopt;

  const int dpi = detail::picture_dpi(72.0 * density, rect);
  pdf::Pixmap pix = side.pictures.render_rgb_dpi(dpi, rect);
  if (pix.width() < 1 || pix.height() < 1) return std::nullopt;

  // The render's pixels are those of the whole page at `dpi`: its first
  // pixel's position and the density place it exactly.
  const double k = dpi / 72.0;
  PixelFrame frame;
  frame.d = dpi / 25.4;
  frame.x0 = pix.x() / k * PT2MM;
  frame.y1 = side.h_mm - pix.y() / k * PT2MM;
  frame.w = pix.width();
  frame.h = pix.height();
  cv::Mat rgb(frame.h, frame.w, CV_8UC3, pix.samples(), size_t(pix.stride()));

  paint_masks(rgb, frame, fills, first_seq);
  const std::optional<cv::Rect> crop = ink_box(rgb);
  if (!crop) return std::nullopt;
  const cv::Mat kept = rgb(*crop);
  if (sample_stddev(kept.data, kept.cols, kept.rows, 3, kept.step) < FLAT_STDDEV) return std::nullopt;

  ImageItem item;
  item.file = file.string();
  item.w = kept.cols;
  item.h = kept.rows;
  item.seq = first_seq;
  const double left = frame.x0 + crop->x / frame.d, top = frame.y1 - crop->y / frame.d;
  const double width = item.w / frame.d, height = item.h / frame.d;
  item.tl = {left, top};
  item.tr = {left + width, top};
  item.bl = {left, top - height};
  item.cover = width * height / side.area_mm2;
  png::write_rgb(item.file, kept.data, kept.cols, kept.rows, kept.step);
  return item;
}

}  // namespace

std::vector<ImageItem> extract_images(const std::string& pdf_path, int page_index,
                                      const PageGeom& geom, const fs::path& outdir,
                                      const std::string& base, const std::vector<Fill>& fills,
                                      const std::optional<std::string>& password,
                                      Progress* progress) {
  std::vector<ImageItem> out;
  const pdf::Document doc = open_pdf(pdf_path, password);  // a private copy
  const pdf::Page page = doc.load_page(page_index);
  const std::vector<Place> places = take_places(doc, page);
  if (places.empty()) return out;
  const std::vector<std::vector<size_t>> groups = group_places(places);

  const pdf::PicturesPage pictures(page);
  const PageSide side{pictures, page.rotation_matrix(), page.rect(), geom.h_mm,
                      std::max(geom.w_mm * geom.h_mm, 1.0)};
  // Picture files are named after the page's base name; a relative output
  // folder is made absolute so that the DXF that names them finds them
  // from any working folder.
  const fs::path folder = fs::absolute(outdir);
  for (size_t g = 0; g < groups.size(); ++g) {
    char name[64];
    std::snprintf(name, sizeof name, "_image_%02zu.png", out.size() + 1);
    auto item = save_group(side, places, groups[g], fills, folder / os::path(base + name));
    if (!item) continue;
    out.push_back(std::move(*item));
    if (progress) (*progress)("images", double(g + 1) / double(groups.size()));
  }
  return out;
}

}  // namespace plotmill
