// The inventory of a page's pictures: where the page paints images, with
// their native resolution, less the images that are one flat grey level
// (background tiles) and the places the page area cuts to nothing.
#include "core/images/images_imp.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

namespace plotmill::images_imp {
namespace {

// Whether image object `xref` is blank: its samples, at most
// BLANK_SHRINK_ABOVE pixels of them (larger images are scaled to an eighth
// per side first), all one value within FLAT_STDDEV, every channel
// together; so one grey level is blank while one colour with unequal
// channels is not. An image that cannot be decoded is not blank.
bool blank_object(const pdf::Document& doc, int xref) {
  try {
    const pdf::Pixmap pix = doc.image_pixmap(xref, BLANK_SHRINK_ABOVE);
    if (pix.width() < 1 || pix.height() < 1 || pix.n() < 1) return false;
    return sample_stddev(pix.samples(), pix.width(), pix.height(), pix.n(), size_t(pix.stride())) <
           FLAT_STDDEV;
  } catch (const std::exception&) {
    // Broken, unsupported or too large to decode here (running out of
    // memory included): it stays a picture, and its render decides.
    return false;
  }
}

}  // namespace

std::vector<Place> take_places(const pdf::Document& doc, const pdf::Page& page) {
  const std::vector<pdf::ImageInfo> inventory = page.images();
  std::vector<Place> places;
  if (inventory.empty()) return places;

  std::unordered_map<int, bool> blank;  // object number -> blank
  for (const pdf::ImageInfo& im : inventory)
    if (im.xref > 0 && !blank.count(im.xref)) blank.emplace(im.xref, blank_object(doc, im.xref));

  // The area pictures are cut to: the crop box of a rotated page, else the
  // page rectangle, as page classification measures picture cover.
  const pdf::Rect area = pdf::normalize(page.rotation() != 0 ? page.cropbox() : page.page_rect());
  for (const pdf::ImageInfo& im : inventory) {
    if (im.xref > 0 && blank.at(im.xref)) continue;
    const pdf::Rect box = pdf::intersect(pdf::normalize(im.bbox), area);
    if (!(box.width() >= MIN_SIDE && box.height() >= MIN_SIDE)) continue;
    Place p;
    p.seq = im.seqno;
    p.box = box;
    p.inline_image = im.xref == 0;
    const double bw = std::max(std::fabs(im.bbox.width()), 0.001);
    const double bh = std::max(std::fabs(im.bbox.height()), 0.001);
    p.density = std::max(im.width / bw, im.height / bh);
    places.push_back(p);
  }
  return places;
}

}  // namespace plotmill::images_imp
