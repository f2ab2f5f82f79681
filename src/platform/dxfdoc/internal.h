// What the files of the DXF document model share; nothing outside
// src/platform/dxfdoc/ includes this.
#pragma once

#include "platform/dxfdoc.h"

namespace dxf::detail {

// "0 <type>", handle, owner: the start of every table record, entity and
// object. DIMSTYLE records carry their handle in group 105.
void head(TagSink& out, std::string_view type, Handle h, Handle owner, int hcode = 5);

// Head of an object with a persistent reactor list.
void head_reactors(TagSink& out, std::string_view type, Handle h, Handle owner,
                   std::span<const Handle> reactors);

// Head of a symbol table record: head() and its two subclass markers.
void record_head(TagSink& out, std::string_view type, Handle h, Handle table,
                 std::string_view subclass, int hcode = 5);

// "0 TABLE" and the table's name, handle and record count.
void table_head(TagSink& out, std::string_view name, Handle h, std::size_t count);

}  // namespace dxf::detail
