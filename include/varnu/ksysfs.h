// /sys/kernel (kernel/ksysfs.cpp): the start-up step that makes kernel_kobj and its files.
#pragma once

namespace varnu {

// A core initcall: 0, -ENOMEM, or the files' error (kernel_kobj is then null).
int kernel_sysfs_init();

}  // namespace varnu
