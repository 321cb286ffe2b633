// Set-up shared by the MTD harnesses: the device model with the "mtd" class and the partition
// parsers, registered once per process as the initcalls would.
#pragma once

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/ksysfs.h>
#include <varnu/mtd/mtd.h>

#include "../../drivers/mtd/mtdcore.h"

namespace varnu::fuzz {

inline void mtd_fuzz_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    host_sysfs_setup();
    device_model_init();
    if (kernel_sysfs_init())
        __builtin_trap();
    mtd_class = class_create(nullptr, "mtd");
    if (IS_ERR(mtd_class))
        __builtin_trap();
    mtdsplit_parsers_init();
    ofpart_parsers_init();
}

// Traps when a device is left registered: every input must leave the registry as it found it.
inline void mtd_fuzz_expect_empty()
{
    if (__mtd_next_device(0))
        __builtin_trap();
}

}  // namespace varnu::fuzz
