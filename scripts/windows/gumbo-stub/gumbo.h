/* Stand-in for the HTML5 parser's header: Debian's MuPDF source ships without
 * it and the parser's source package is not published. MuPDF uses it only to
 * read HTML documents, which the Windows build leaves out (FZ_ENABLE_HTML=0
 * and the other reflowable formats), so the parser here returns an empty
 * document: MuPDF's reader then sees a root with no children. */
#ifndef PLOTMILL_GUMBO_STUB_H
#define PLOTMILL_GUMBO_STUB_H

#include <stddef.h>

typedef enum {
  GUMBO_NODE_DOCUMENT, GUMBO_NODE_ELEMENT, GUMBO_NODE_TEXT, GUMBO_NODE_CDATA,
  GUMBO_NODE_COMMENT, GUMBO_NODE_WHITESPACE, GUMBO_NODE_TEMPLATE
} GumboNodeType;
typedef enum { GUMBO_TAG_UNKNOWN, GUMBO_TAG_LAST } GumboTag;
typedef enum { GUMBO_NAMESPACE_HTML } GumboNamespaceEnum;

typedef struct { void** data; unsigned int length; unsigned int capacity; } GumboVector;
typedef struct { const char* data; size_t length; } GumboStringPiece;
typedef struct { const char* name; const char* value; } GumboAttribute;

typedef struct GumboNode {
  GumboNodeType type;
  union {
    struct {
      GumboTag tag;
      GumboStringPiece original_tag;
      GumboVector attributes;
      GumboVector children;
    } element;
    struct { const char* text; } text;
  } v;
} GumboNode;

typedef struct { GumboNode* document; GumboNode* root; } GumboOutput;

typedef void* (*GumboAllocatorFunction)(void* userdata, size_t size);
typedef void (*GumboDeallocatorFunction)(void* userdata, void* ptr);
typedef struct {
  GumboAllocatorFunction allocator;
  GumboDeallocatorFunction deallocator;
  void* userdata;
  int tab_stop;
  int stop_on_first_error;
  int max_errors;
  GumboTag fragment_context;
  GumboNamespaceEnum fragment_namespace;
} GumboOptions;

static inline const char* gumbo_normalized_tagname(GumboTag tag) { (void)tag; return ""; }

static inline GumboOutput* gumbo_parse_with_options(const GumboOptions* options, const char* buffer,
                                                    size_t length) {
  static GumboNode empty = {GUMBO_NODE_DOCUMENT, {{GUMBO_TAG_UNKNOWN, {NULL, 0}, {NULL, 0, 0}, {NULL, 0, 0}}}};
  static GumboOutput out = {&empty, &empty};
  (void)options; (void)buffer; (void)length;
  return &out;
}

static inline void gumbo_destroy_output(const GumboOptions* options, GumboOutput* output) {
  (void)options; (void)output;
}

#endif
