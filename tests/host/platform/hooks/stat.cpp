// The stat calls with the host tests' hook (host_hooks.h) on the old record's warning.
#include "fs/stat.cpp"

#include <host_hooks.h>

namespace varnu {

void host_set_old_stat_warnings(int left)
{
    old_stat_warnings = left;
}

}  // namespace varnu
