// Host stand-in for loading modules on demand: there are no modules; the request is recorded
// so tests can see whether one was made.
#include <stdarg.h>

#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/sprintf.h>

#include <host_kmod.h>

namespace varnu::host {
int module_requests;
char last_module_request[64];
}  // namespace varnu::host

namespace varnu {

int request_module(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(host::last_module_request, sizeof(host::last_module_request), fmt, args);
    va_end(args);
    host::module_requests++;
    return -ENOENT;
}

}  // namespace varnu
