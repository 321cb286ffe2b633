// Host tap on module requests (kernel/kmod.cpp, asm/test_taps.h, taps.cpp): counts the
// requests that reached the helper and keeps the last module name asked for.
#pragma once

namespace varnu::host {
extern int module_requests;
extern char last_module_request[64];
}  // namespace varnu::host
