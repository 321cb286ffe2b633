// What a module load needs around it in the host build, set up once per binary: the vmalloc
// window, the system workqueues (the init areas' release is queued work; it may stay queued
// here) and the module kset.
#pragma once

#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <varnu/module_sysfs.h>
#include <varnu/workqueue.h>

namespace modtest {

inline void module_world_once()
{
    varnu::host::vmalloc_boot_once();
    static bool started;
    if (started)
        return;
    if (!varnu::system_wq)
        varnu::workqueue_setup_early();
    ASSERT_EQ(varnu::module_sysfs_init(), 0);
    started = true;
}

}  // namespace modtest
