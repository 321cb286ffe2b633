// The mount tree with the host tests' hook (host_hooks.h): deferred releases run now.
#include "fs/namespace.cpp"

#include <host_hooks.h>

namespace varnu {

// Test hook: the host tests check what a release gave back without waiting for the worker.
void flush_deferred_mount_cleanups()
{
    task_work_run_all();
    deferred_cleanup_work_ready();
    cancel_delayed_work_sync(&deferred_cleanup_work);
    deferred_cleanup_worker(nullptr);
}

}  // namespace varnu
