// Layer names are interned once per process and never freed, so a record
// carries a pointer instead of a string of its own.
#include "core/records.h"

#include <unordered_set>

namespace plotmill {

namespace {

// Every layer name met, each once; the set's nodes never move.
std::unordered_set<std::string>& layer_names() {
  static std::unordered_set<std::string> names;
  return names;
}

}  // namespace

LayerName::LayerName(std::string_view name) {
  if (name.empty()) return;
  // Fills come in runs of one layer: the name met last is tried first.
  static const std::string* last = nullptr;
  if (!last || *last != name) last = &*layer_names().emplace(name).first;
  name_ = last;
}

const std::string& LayerName::str() const {
  static const std::string none;
  return name_ ? *name_ : none;
}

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
