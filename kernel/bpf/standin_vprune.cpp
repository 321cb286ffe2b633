// Stand-in for the log's source-line print until it lands: programs carry no line
// information yet, so there is nothing to print.
#include "verifier_internal.h"

namespace varnu {

void log_source_line(verifier_env*, u32, const char*, ...) {}

}  // namespace varnu
