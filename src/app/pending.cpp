// Temporary weak stand-ins for stages whose implementation has not landed
// yet, so the executable links; a real definition always wins over these.
#include "core/writer.h"

namespace plotmill {

__attribute__((weak)) Json write_dxf(const std::string&, const Plan&, const EntitySet&,
                                     const std::vector<int64_t>&, const std::vector<Fill>&,
                                     const std::vector<TextItem>&, const std::vector<ImageItem>&,
                                     const Extents&, const std::string&) {
  throw Failure("NotImplemented", "DXF releases 2000 to 2018 are not written yet");
}

}  // namespace plotmill
