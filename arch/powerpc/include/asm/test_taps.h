// Points where the host test build watches or steers the kernel as it works. Here each is an
// empty inline function, so the image holds nothing of them; the host twin records what passes
// and lets a test step in (tests/host/platform/include/asm/test_taps.h).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct worker;

// A module request as it goes to the helper (kernel/kmod.cpp).
inline void tap_module_request(const char* name) {}
// The uevent helper's arguments and environment, just before its request is set up.
inline void tap_uevent_helper(char* const argv[], char* const envp[]) {}
inline bool tap_uevent_helper_wanted() { return false; }
// A uevent's datagram, just before it goes to the uevent sockets; the datagram is made for
// the tap only when it watches.
inline bool tap_uevent_broadcast_wanted() { return false; }
inline void tap_uevent_broadcast(const char* datagram, size_t len) {}
// Between the set-up of a new mark connector and its installation (fs/notify/mark.cpp).
inline void tap_notify_conn_install(void** connp) {}
// Before a flush or a cancel waits for workers: true when the caller ran the queued items
// itself instead. Worker threads run them here: false.
inline bool tap_work_flush() { return false; }
// The worker that runs items in the context of `task` without being a worker thread: none.
inline worker* tap_standin_worker(task_struct* task) { return nullptr; }

}  // namespace varnu
