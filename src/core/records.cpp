#include "core/records.h"

namespace plotmill {

const char* entity_kind_name(EntityKind k) {
  switch (k) {
    case EntityKind::Line: return "line";
    case EntityKind::Pl: return "pl";
    case EntityKind::Circle: return "circle";
    case EntityKind::Arc: return "arc";
    case EntityKind::Wpl: return "wpl";
    case EntityKind::Donut: return "donut";
  }
  return "line";
}

}  // namespace plotmill
