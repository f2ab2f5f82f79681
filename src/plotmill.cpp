// plotmill: command dispatch (placeholder until the command front lands).
#include "core/util.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  plotmill::emit("INFO", plotmill::Json{{"version", PLOTMILL_VERSION}});
  return 0;
}
