// The knobs of the attribute tests' walk redirection (host_xattr_standins.h, namei_walk.cpp).
#include <host_xattr_standins.h>

namespace varnu::host {

const path* walk_target;
unsigned walk_flags_seen;
int walk_stale_results;

}  // namespace varnu::host
