// PLACEHOLDER for services that asynchronous I/O (fs/aio) and the file subsystem own, which
// the address-space lifecycle calls. Weak, so that each owner's definition replaces its line
// here; until then each does the least: no address space has asynchronous I/O contexts yet,
// and file records carry no count, so there is nothing to release.
#include "fork_internal.h"

namespace varnu {

__attribute__((weak)) void exit_aio(mm_struct* mm) {}
__attribute__((weak)) file* get_file(file* f) { return f; }
__attribute__((weak)) bool get_file_rcu(file* f) { return true; }
__attribute__((weak)) void fput(file* f) {}

}  // namespace varnu
