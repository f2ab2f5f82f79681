// Placeholder until the MuPDF wrapper lands: only what the rest links against.
#include "platform/pdf.h"

namespace pdf {

Matrix Page::rotation_matrix() const { throw Error("not implemented"); }
Rect Page::rect() const { throw Error("not implemented"); }

}  // namespace pdf
