// Test PDFs written through MuPDF's PDF-writing API, in a context of their
// own (the engine's context stays private to the PDF layer).
#include "support/pdf_fixture.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

// Pages are written in the order of these calls. The media box starts at the origin here, while
// page_box takes any corner.
PdfFixture& PdfFixture::page(const std::string& content, double w, double h, int rotate) {
  pages_.push_back({content, 0, 0, w, h, rotate});
  return *this;
}

PdfFixture& PdfFixture::page_box(const std::string& content, double x0, double y0, double x1,
                                 double y1, int rotate) {
  pages_.push_back({content, x0, y0, x1, y1, rotate});
  return *this;
}

// The pair holds fill first and stroke second, the order in which write reads it for ca and CA. A
// repeated name replaces the earlier entry.
PdfFixture& PdfFixture::extgstate(const std::string& name, double fill_alpha, double stroke_alpha) {
  extgstates_[name] = {fill_alpha, stroke_alpha};
  return *this;
}

PdfFixture& PdfFixture::image(const std::string& name, int w, int h, int n,
                              const std::vector<unsigned char>& pixels) {
  if (n != 1 && n != 3) throw std::invalid_argument("image: n must be 1 or 3");
  // write copies w × n bytes per row from this vector without a check of its own, so the size has
  // to match here. A 2 × 2 RGB image needs 12 bytes.
  if (pixels.size() != size_t(w) * size_t(h) * size_t(n))
    throw std::invalid_argument("image: pixel count does not match w × h × n");
  images_[name] = {w, h, n, pixels};
  return *this;
}

PdfFixture& PdfFixture::raw_xobject(const std::string& name, const std::string& dict,
                                    const std::string& data) {
  raws_[name] = {dict + " >>", data};  // as the parser reads it after "<<"
  return *this;
}

PdfFixture& PdfFixture::form(const std::string& name, const std::string& content, double w,
                             double h, bool transparency_group) {
  // Shares the map with nested_form, so the later call wins when both use one name. The empty last
  // member makes write leave the shared resources in place.
  forms_[name] = {content, w, h, transparency_group, ""};
  return *this;
}

PdfFixture& PdfFixture::nested_form(const std::string& name, const std::string& content, double w,
                                    double h, const std::string& next) {
  forms_[name] = {content, w, h, false, next};
  return *this;
}

PdfFixture& PdfFixture::soft_mask(const std::string& name, const std::string& form_name) {
  // Only the form's name is kept. save looks it up once the forms are written, which is why the
  // two may be declared in either order.
  soft_masks_[name] = form_name;
  return *this;
}

PdfFixture& PdfFixture::indexed_colorspace(const std::string& name,
                                           const std::vector<unsigned char>& palette) {
  // write stores the highest index as the entry count minus one, so an empty palette has no valid
  // form. The upper limit is 768 bytes, 256 entries of 3.
  if (palette.empty() || palette.size() % 3 != 0 || palette.size() > 3 * 256)
    throw std::invalid_argument("indexed_colorspace: 1 to 256 RGB entries");
  colorspaces_[name] = palette;
  return *this;
}

PdfFixture& PdfFixture::layer(const std::string& name, const std::string& layer_name) {
  // A vector rather than a map keeps the call order, which becomes the order of the groups in the
  // written layer list.
  layers_.emplace_back(name, layer_name);
  return *this;
}

PdfFixture& PdfFixture::info(const std::string& key, const std::string& value) {
  info_.emplace_back(key, value);
  return *this;
}

namespace {

// The parent takes over the only reference, so the returned pointer is borrowed: callers fill it
// in but must not drop it, and it lasts only while the parent holds it.
pdf_obj* new_dict_in(fz_context* ctx, pdf_document* doc, pdf_obj* parent, const char* key) {
  pdf_obj* d = pdf_new_dict(ctx, doc, 4);
  pdf_dict_puts_drop(ctx, parent, key, d);
  return d;
}

// `encoded`: the data is stored as given, under the filters `dict` names.
pdf_obj* add_stream(fz_context* ctx, pdf_document* doc, pdf_obj* dict, const std::string& data,
                    bool encoded = false) {
  // The buffer owns a copy of the bytes, so it does not depend on how long `data` lives.
  fz_buffer* buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                                  data.size());
  pdf_obj* ref = nullptr;
  // MuPDF reports errors by longjmp. fz_var keeps a variable that changes inside the try block
  // reliable after the jump.
  fz_var(ref);
  // The last argument tells MuPDF that the bytes are already encoded, so that it stores them
  // unchanged beside the filters in `dict`.
  fz_try(ctx) { ref = pdf_add_stream(ctx, doc, buf, dict, encoded ? 1 : 0); }
  fz_always(ctx) { fz_drop_buffer(ctx, buf); }
  // The buffer is released by now on either path; the error goes on to the enclosing try block, in
  // the end the one in save.
  fz_catch(ctx) { fz_rethrow(ctx); }
  return ref;
}

// A dictionary from its text after "<<" (its body and the closing ">>").
pdf_obj* parse_dict(fz_context* ctx, pdf_document* doc, const std::string& text) {
  // The stream reads `text` in place, so the string must outlive the parse.
  fz_stream* stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  pdf_lexbuf lex;
  pdf_lexbuf_init(ctx, &lex, PDF_LEXBUF_SMALL);
  pdf_obj* dict = nullptr;
  fz_var(dict);
  fz_try(ctx) { dict = pdf_parse_dict(ctx, doc, stm, &lex); }
  fz_always(ctx) {
    pdf_lexbuf_fin(ctx, &lex);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return dict;
}

// The caller owns the returned array and passes it on with a "put_drop" call.
pdf_obj* rect_array(fz_context* ctx, pdf_document* doc, double x0, double y0, double x1, double y1) {
  pdf_obj* a = pdf_new_array(ctx, doc, 4);
  pdf_array_push_real(ctx, a, x0);
  pdf_array_push_real(ctx, a, y0);
  pdf_array_push_real(ctx, a, x1);
  pdf_array_push_real(ctx, a, y1);
  return a;
}

}  // namespace

// Everything MuPDF-side of save(); runs inside save's try block, so it holds
// no C++ object with a destructor (iterators and c_str() only).
struct FixtureWriter {
  // Builds the shared resources first, then layers and document information, then the pages. The
  // order matters among the XObjects: nested forms and soft masks look up their targets by name
  // and so follow the loops that add them. Errors leave by longjmp to save.
  static void write(fz_context* ctx, pdf_document* doc, const PdfFixture& f) {
    // One resource dictionary for all pages and forms.
    pdf_obj* res = pdf_add_new_dict(ctx, doc, 8);
    pdf_obj* fonts = new_dict_in(ctx, doc, res, "Font");
    const char* base14[3][2] = {{"F1", "Helvetica"}, {"F2", "Helvetica-Bold"}, {"F3", "Times-Roman"}};
    for (auto& fb : base14) {
      // The font handle is needed only until the font object is in the document; the dictionary
      // then holds the reference under its short name, such as F1.
      fz_font* font = fz_new_base14_font(ctx, fb[1]);
      pdf_obj* ref = nullptr;
      fz_var(ref);
      fz_try(ctx) { ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN); }
      fz_always(ctx) { fz_drop_font(ctx, font); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      pdf_dict_puts_drop(ctx, fonts, fb[0], ref);
    }

    // Images, raw streams and forms all land in this one dictionary, in that order.
    pdf_obj* xobjects = new_dict_in(ctx, doc, res, "XObject");
    for (auto it = f.images_.begin(); it != f.images_.end(); ++it) {
      const auto& im = it->second;
      // The device colour spaces are borrowed from the context and are therefore not dropped
      // below.
      fz_colorspace* cs = im.n == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx);
      // No alpha channel is requested, so a pixel has exactly n bytes, as in the source vector.
      fz_pixmap* pix = fz_new_pixmap(ctx, cs, im.w, im.h, nullptr, 0);
      fz_image* image = nullptr;
      pdf_obj* ref = nullptr;
      fz_var(image);
      fz_var(ref);
      fz_try(ctx) {
        // Source rows are packed at w × n bytes, but the pixmap advances by its own stride, which
        // need not be equal. Copying row by row holds for both.
        for (int y = 0; y < im.h; ++y)
          std::memcpy(pix->samples + size_t(y) * pix->stride, im.pixels.data() + size_t(y) * im.w * im.n,
                      size_t(im.w) * im.n);
        image = fz_new_image_from_pixmap(ctx, pix, nullptr);
        ref = pdf_add_image(ctx, doc, image);
      }
      fz_always(ctx) {
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pix);
      }
      fz_catch(ctx) { fz_rethrow(ctx); }
      pdf_dict_puts_drop(ctx, xobjects, it->first.c_str(), ref);
    }

    for (auto it = f.raws_.begin(); it != f.raws_.end(); ++it) {
      pdf_obj* dict = parse_dict(ctx, doc, it->second.dict);
      pdf_obj* ref = nullptr;
      fz_var(ref);
      // `true` marks the data as encoded. The parsed dictionary supplies the filters and is
      // dropped once the stream has been added.
      fz_try(ctx) { ref = add_stream(ctx, doc, dict, it->second.data, true); }
      fz_always(ctx) { pdf_drop_obj(ctx, dict); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      pdf_dict_puts_drop(ctx, xobjects, it->first.c_str(), ref);
    }
    for (auto it = f.forms_.begin(); it != f.forms_.end(); ++it) {
      const auto& fm = it->second;
      pdf_obj* dict = pdf_new_dict(ctx, doc, 6);
      pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
      pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Form));
      pdf_dict_put_drop(ctx, dict, PDF_NAME(BBox), rect_array(ctx, doc, 0, 0, fm.w, fm.h));
      // `res` is an indirect reference, so the form also sees what is added to it further down,
      // such as ExtGState and ColorSpace.
      pdf_dict_put(ctx, dict, PDF_NAME(Resources), res);
      if (fm.group) {
        // The group blends in DeviceGray, which suits a form that serves as a luminosity mask.
        pdf_obj* g = new_dict_in(ctx, doc, dict, "Group");
        pdf_dict_put(ctx, g, PDF_NAME(S), PDF_NAME(Transparency));
        pdf_dict_put(ctx, g, PDF_NAME(CS), PDF_NAME(DeviceGray));
      }
      pdf_obj* ref = add_stream(ctx, doc, dict, fm.content);
      pdf_drop_obj(ctx, dict);
      pdf_dict_puts_drop(ctx, xobjects, it->first.c_str(), ref);
    }

    // Resources of their own for nested forms, once every XObject exists.
    for (auto it = f.forms_.begin(); it != f.forms_.end(); ++it) {
      // A second pass is needed because the map runs in name order: if form A nests form B, B does
      // not exist yet when A is written.
      if (it->second.next.empty()) continue;
      pdf_obj* form = pdf_dict_gets(ctx, xobjects, it->first.c_str());
      pdf_obj* next = pdf_dict_gets(ctx, xobjects, it->second.next.c_str());
      if (!next) fz_throw(ctx, FZ_ERROR_GENERIC, "nested form names an unknown XObject");
      // Putting a new dictionary replaces this form's reference to the shared one and leaves the
      // shared one untouched. The form then finds its single XObject but no fonts or graphics
      // states.
      pdf_obj* own = pdf_dict_put_dict(ctx, form, PDF_NAME(Resources), 1);
      pdf_obj* own_x = pdf_dict_put_dict(ctx, own, PDF_NAME(XObject), 1);
      pdf_dict_puts(ctx, own_x, it->second.next.c_str(), next);
    }
    pdf_obj* gstates = new_dict_in(ctx, doc, res, "ExtGState");
    for (auto it = f.extgstates_.begin(); it != f.extgstates_.end(); ++it) {
      pdf_obj* gs = new_dict_in(ctx, doc, gstates, it->first.c_str());
      pdf_dict_put_real(ctx, gs, PDF_NAME(ca), it->second.first);
      pdf_dict_put_real(ctx, gs, PDF_NAME(CA), it->second.second);
    }
    for (auto it = f.soft_masks_.begin(); it != f.soft_masks_.end(); ++it) {
      pdf_obj* form = pdf_dict_gets(ctx, xobjects, it->second.c_str());
      if (!form) fz_throw(ctx, FZ_ERROR_GENERIC, "soft mask names an unknown form");
      // Soft masks are entries of the same ExtGState dictionary as the opacities, so names must
      // differ between the two kinds.
      pdf_obj* gs = new_dict_in(ctx, doc, gstates, it->first.c_str());
      pdf_obj* sm = new_dict_in(ctx, doc, gs, "SMask");
      pdf_dict_put(ctx, sm, PDF_NAME(Type), PDF_NAME(Mask));
      pdf_dict_put(ctx, sm, PDF_NAME(S), PDF_NAME(Luminosity));
      pdf_dict_put(ctx, sm, PDF_NAME(G), form);
    }

    if (!f.colorspaces_.empty()) {
      pdf_obj* spaces = new_dict_in(ctx, doc, res, "ColorSpace");
      for (auto it = f.colorspaces_.begin(); it != f.colorspaces_.end(); ++it) {
        pdf_obj* cs = pdf_new_array(ctx, doc, 4);
        pdf_dict_puts_drop(ctx, spaces, it->first.c_str(), cs);
        pdf_array_push(ctx, cs, PDF_NAME(Indexed));
        pdf_array_push(ctx, cs, PDF_NAME(DeviceRGB));
        // An Indexed space stores its highest index, not its size: a palette of 6 bytes has 2
        // entries and gives 1.
        pdf_array_push_int(ctx, cs, int64_t(it->second.size() / 3) - 1);
        // The length is passed explicitly because palette bytes may be zero and would end a C
        // string early.
        pdf_array_push_drop(ctx, cs, pdf_new_string(ctx, reinterpret_cast<const char*>(it->second.data()),
                                                    it->second.size()));
      }
    }

    if (!f.layers_.empty()) {
      pdf_obj* props = new_dict_in(ctx, doc, res, "Properties");
      pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
      // Layers are declared in the document catalog. A group has to be listed in OCGs to exist, in
      // ON to be visible and in Order to appear in a viewer's layer list.
      pdf_obj* ocp = new_dict_in(ctx, doc, root, "OCProperties");
      pdf_obj* ocgs = pdf_new_array(ctx, doc, 4);
      pdf_dict_put_drop(ctx, ocp, PDF_NAME(OCGs), ocgs);
      pdf_obj* d = new_dict_in(ctx, doc, ocp, "D");
      pdf_obj* on = pdf_new_array(ctx, doc, 4);
      pdf_dict_put_drop(ctx, d, PDF_NAME(ON), on);
      pdf_obj* order = pdf_new_array(ctx, doc, 4);
      pdf_dict_put_drop(ctx, d, PDF_NAME(Order), order);
      for (auto it = f.layers_.begin(); it != f.layers_.end(); ++it) {
        pdf_obj* ocg = pdf_add_new_dict(ctx, doc, 2);
        pdf_dict_put(ctx, ocg, PDF_NAME(Type), PDF_NAME(OCG));
        pdf_dict_put_text_string(ctx, ocg, PDF_NAME(Name), it->second.c_str());
        // The arrays and the property entry refer to the same object and keep references of their
        // own, so the local one is dropped at the end of the round.
        pdf_array_push(ctx, ocgs, ocg);
        pdf_array_push(ctx, on, ocg);
        pdf_array_push(ctx, order, ocg);
        pdf_dict_puts(ctx, props, it->first.c_str(), ocg);
        pdf_drop_obj(ctx, ocg);
      }
    }

    if (!f.info_.empty()) {
      // An existing Info dictionary is reused. A new one is handed to the trailer, which keeps it
      // alive while the entries are added.
      pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
      if (!info) {
        info = pdf_add_new_dict(ctx, doc, 4);
        pdf_dict_put_drop(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info), info);
      }
      for (auto it = f.info_.begin(); it != f.info_.end(); ++it)
        pdf_dict_puts_drop(ctx, info, it->first.c_str(), pdf_new_text_string(ctx, it->second.c_str()));
    }

    for (auto it = f.pages_.begin(); it != f.pages_.end(); ++it) {
      fz_buffer* buf = fz_new_buffer_from_copied_data(
          ctx, reinterpret_cast<const unsigned char*>(it->content.data()), it->content.size());
      pdf_obj* page = nullptr;
      fz_var(page);
      fz_try(ctx) {
        page = pdf_add_page(ctx, doc, fz_make_rect(float(it->x0), float(it->y0), float(it->x1), float(it->y1)),
                            it->rotate, res, buf);
        // pdf_add_page only creates the page object; inserting it puts it into the page tree, and
        // -1 appends it at the end.
        pdf_insert_page(ctx, doc, -1, page);
      }
      fz_always(ctx) {
        pdf_drop_obj(ctx, page);
        fz_drop_buffer(ctx, buf);
      }
      fz_catch(ctx) { fz_rethrow(ctx); }
    }
    pdf_drop_obj(ctx, res);
  }
};

// Uses a fresh context and document per call and changes nothing in the fixture, so one fixture
// can be saved repeatedly, for instance with and without a password. MuPDF errors become a
// std::runtime_error after cleanup.
void PdfFixture::save(const std::filesystem::path& path, const std::string& user_password) const {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw std::runtime_error("fixture: cannot create a MuPDF context");
  pdf_write_options opts = pdf_default_write_options;
  opts.do_compress = compress_ ? 1 : 0;
  if (!user_password.empty()) {
    opts.do_encrypt = PDF_ENCRYPT_AES_256;
    opts.permissions = -1;
    // One byte less than the field is copied, so the terminating zero from the default options
    // survives; a longer password is cut. The owner password differs from the user's: "abc" gives
    // "abc-owner".
    std::strncpy(opts.upwd_utf8, user_password.c_str(), sizeof opts.upwd_utf8 - 1);
    std::strncpy(opts.opwd_utf8, (user_password + "-owner").c_str(), sizeof opts.opwd_utf8 - 1);
  }
  // Made before the try block, because a longjmp out of it would skip the destructor of a string
  // created inside.
  const std::string file = path.string();
  char message[256] = {0};
  bool failed = false;
  pdf_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) {
    doc = pdf_create_document(ctx);
    FixtureWriter::write(ctx, doc, *this);
    pdf_save_document(ctx, doc, file.c_str(), &opts);
  }
  // Also runs when creating the document failed; dropping a null document does nothing.
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) {
    failed = true;
    // The text belongs to the context, so it is copied before the context is dropped. Throwing
    // waits until after that, or the context would leak.
    std::strncpy(message, fz_caught_message(ctx), sizeof message - 1);
  }
  fz_drop_context(ctx);
  if (failed) throw std::runtime_error(std::string("fixture: ") + message);
}

}  // namespace testsupport
