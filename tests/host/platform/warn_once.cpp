// The kernel library's warn-once flags, cleared before each case (tests/host/test_main.cpp).
// The anchor keeps the section, and so the linker's bounds for it, present even if no source
// had such a site.
#include <string.h>

#include <host_warn_once.h>

static bool section_anchor __attribute__((section("varnu_host_warned"), used));
// Hidden: the bounds are each module's own, never bound to another's.
extern bool __start_varnu_host_warned[] __attribute__((visibility("hidden")));
extern bool __stop_varnu_host_warned[] __attribute__((visibility("hidden")));

namespace varnu::host {

void rearm_library_warn_once()
{
    memset(__start_varnu_host_warned, 0, size_t(__stop_varnu_host_warned - __start_varnu_host_warned));
}

}  // namespace varnu::host
