// The process's one MuPDF context: created on first use with warnings and
// errors kept off stderr (they reach the engine as exceptions), dropped at
// exit together with the measuring fonts. The error boundary and the handle
// deleters that use it are templates in pdf_imp.h.
#include "platform/pdf/pdf_imp.h"

namespace pdf {
namespace detail {
namespace {

void quiet(void*, const char*) {}

}  // namespace

Mu::Mu() {
  ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return;
  // Warnings and errors reach the engine as exceptions, never on stderr.
  fz_try(ctx) {
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
    fz_register_document_handlers(ctx);
  }
  fz_catch(ctx) {}
}

Mu::~Mu() {
  if (!ctx) return;
  fz_try(ctx) {
    fz_drop_font(ctx, helv);
    fz_drop_font(ctx, hebo);
  }
  fz_catch(ctx) {}
  fz_drop_context(ctx);
}

}  // namespace detail

std::string library_version() { return FZ_VERSION; }

}  // namespace pdf
