// Small PDFs written by the tests themselves through MuPDF's PDF-writing API,
// so that each test's PDF shows exactly the case it tests.
//
// Every page shares one resource dictionary:
//   fonts      /F1 Helvetica, /F2 Helvetica-Bold, /F3 Times-Roman (WinAnsi)
//   ext-states added with add_extgstate, used as "/<name> gs"
//   images     added with image, used as "/<name> Do"
//   forms      added with form, used as "/<name> Do"
//   layers     added with layer, used as "/OC /<name> BDC ... EMC"
//   colour spaces added with indexed_colorspace, used as "/<name> cs"
// Content streams are given as text in PDF operator syntax, in the page's
// own (unrotated, y up) coordinates. Names must be unique across images and
// forms (they share the XObject dictionary).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PdfFixture {
 public:
  // Adds a page of w × h points with the given content stream and /Rotate.
  PdfFixture& page(const std::string& content, double w = 595, double h = 842, int rotate = 0);
  // A page whose media box is (x0, y0, x1, y1) in PDF coordinates.
  PdfFixture& page_box(const std::string& content, double x0, double y0, double x1, double y1,
                       int rotate = 0);
  // An ExtGState with fill (ca) and stroke (CA) opacity.
  PdfFixture& extgstate(const std::string& name, double fill_alpha, double stroke_alpha);
  // An image XObject of w × h pixels, n = 1 (grey) or 3 (RGB) bytes per pixel.
  PdfFixture& image(const std::string& name, int w, int h, int n,
                    const std::vector<unsigned char>& pixels);
  // An XObject stream written as given, for images a decoder must cope
  // with: `dict` is the body of its dictionary in PDF syntax, without "<<"
  // and ">>" (/Length is set here); `data` its bytes as stored, already
  // encoded for the filters `dict` names.
  PdfFixture& raw_xobject(const std::string& name, const std::string& dict, const std::string& data);
  // A form XObject with bounding box (0, 0, w, h) drawing `content` with the
  // shared resources; with `transparency_group` it is a transparency group.
  PdfFixture& form(const std::string& name, const std::string& content, double w, double h,
                   bool transparency_group = false);
  // A form XObject like `form`, but whose resources hold only the XObject
  // `next` (declared with form or image, before or after this call), so
  // that forms can nest one inside the next.
  PdfFixture& nested_form(const std::string& name, const std::string& content, double w, double h,
                          const std::string& next);
  // An ExtGState whose luminosity soft mask is the form `form_name`
  // (declared with form, before or after this call).
  PdfFixture& soft_mask(const std::string& name, const std::string& form_name);
  // An Indexed colour space over DeviceRGB, `palette` holding 3 bytes per
  // entry, used as "/<name> cs" or "/<name> CS".
  PdfFixture& indexed_colorspace(const std::string& name, const std::vector<unsigned char>& palette);
  // An optional-content group named `layer_name`, referenced in content as
  // the property `name`.
  PdfFixture& layer(const std::string& name, const std::string& layer_name);
  // Document information entry (Title, Creator, Producer, ...).
  PdfFixture& info(const std::string& key, const std::string& value);
  // Streams are written deflated (content that would be too large as text).
  PdfFixture& compressed() {
    compress_ = true;
    return *this;
  }
  // Writes the file; with a user password the file is AES-256 encrypted.
  void save(const std::filesystem::path& path, const std::string& user_password = "") const;

 private:
  friend struct FixtureWriter;
  struct Page {
    std::string content;
    double x0, y0, x1, y1;
    int rotate;
  };
  struct Form {
    std::string content;
    double w, h;
    bool group;
    std::string next;  // "": the shared resources; else its only XObject
  };
  struct Image {
    int w, h, n;
    std::vector<unsigned char> pixels;
  };
  struct Raw {
    std::string dict, data;
  };
  std::vector<Page> pages_;
  std::map<std::string, std::pair<double, double>> extgstates_;
  std::map<std::string, Image> images_;
  std::map<std::string, Form> forms_;
  std::map<std::string, Raw> raws_;
  std::map<std::string, std::string> soft_masks_;
  std::map<std::string, std::vector<unsigned char>> colorspaces_;
  std::vector<std::pair<std::string, std::string>> layers_;
  std::vector<std::pair<std::string, std::string>> info_;
  bool compress_ = false;
};

}  // namespace testsupport
