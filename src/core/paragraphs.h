// Paragraphs: the lines of one note, which a CAD user edits as one
// multi-line text. Lines belong together when they follow one another in
// the page's text order with the same look (height, rotation, colour,
// layer, weight), start at one left edge, stand one line spacing apart
// (1.2 to 2 heights) and have nothing drawn between them.
#pragma once

#include "core/records.h"

#include <vector>

namespace plotmill {

// Marks in `texts` (paper millimetres) each line that the next one
// continues (TextItem::para_next). `entities` (grid units) by style id,
// `styles` to tell the strokes of drawn labels, which never separate lines.
// Returns the number of paragraphs of more than one line.
int64_t mark_paragraphs(std::vector<TextItem>& texts, const EntitySet& entities,
                        const std::vector<Style>& styles);

}  // namespace plotmill
