// The host test build's taps into the kernel's work (the image's are empty): the module
// requests are noted for the tests (host_kmod.h),
// the uevent helper, the uevent datagram and the mark connector's installation call a test's function when one is
// set (host_uevent.h, fsnotify's tests), and the workqueue runs its items in the flushing task
// for the tests that run no worker threads (workqueue.h's workqueue_host_setup).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct worker;

void tap_module_request(const char* name);
void tap_uevent_helper(char* const argv[], char* const envp[]);
bool tap_uevent_helper_wanted();
bool tap_uevent_broadcast_wanted();
void tap_uevent_broadcast(const char* datagram, size_t len);
void tap_notify_conn_install(void** connp);
bool tap_work_flush();
worker* tap_standin_worker(task_struct* task);

}  // namespace varnu
