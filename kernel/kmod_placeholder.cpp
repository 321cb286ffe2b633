// Module requests in the image.
//
// PLACEHOLDER until the module loader and the user-mode helper exist: a request would run
// "/sbin/modprobe", and no program can be started yet, so every request fails as it would
// with no modprobe to run. (The host build's stand-in in tests/host/platform/kmod.cpp records
// the requests for tests instead.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/kmod.h>

namespace varnu {

int request_module(const char* fmt, ...)
{
    return -ENOENT;
}

// The user-mode helper's disable depth: no helper can run, so there is nothing to hold off.
void umh_set_disabled_depth(int depth) {}

}  // namespace varnu
#endif
