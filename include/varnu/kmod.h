// Loading modules on demand: a request runs the module loader ("/sbin/modprobe" by default)
// through the user-mode helper, at most kmod_concurrent_max requests at a time.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

namespace varnu {

constexpr int MAX_KMOD_CONCURRENT = 50;

// The loader's path (the sysctl "modprobe"); empty turns requests off.
extern char modprobe_path[256];
extern atomic_t kmod_concurrent_max;

// Asks user space to load the module named by the format: 0 or the loader's result when it
// ran, or an error. With `wait` the request lasts until the loader exited.
[[nodiscard]] int __request_module(bool wait, const char* fmt, ...) __printf(2, 3);
int request_module(const char* fmt, ...) __printf(1, 2);
int request_module_nowait(const char* fmt, ...) __printf(1, 2);

}  // namespace varnu
