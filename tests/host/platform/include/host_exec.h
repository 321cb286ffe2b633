// What the host's exec-side architecture hooks (platform exec_arch.cpp) saw: the register
// set start_thread was asked to build.
#pragma once

namespace varnu::host {

extern int start_thread_calls;
extern unsigned long start_thread_entry;
extern unsigned long start_thread_sp;

}  // namespace varnu::host
