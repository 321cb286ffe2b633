// /proc/devices: the registered character majors, then a blank line and the block majors.
// One position per major number: 0..511 character, 512..1023 block.
#include <varnu/cdev.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "sysfiles.h"

namespace varnu {

namespace {

constexpr s64 CHRDEV_POSITIONS = 512;
constexpr s64 DEVICE_POSITIONS = 1024;

int devices_show(seq_file* m, void* v)
{
    s64 i = *static_cast<s64*>(v);
    if (i < CHRDEV_POSITIONS) {
        if (i == 0)
            seq_puts(m, "Character devices:\n");
        show_chrdev_majors(m, int(i));
    } else {
        if (i == CHRDEV_POSITIONS)
            seq_puts(m, "\nBlock devices:\n");
        blkdev_major_show(m, int(i - CHRDEV_POSITIONS));
    }
    return 0;
}

void* devices_start(seq_file* m, s64* pos)
{
    return *pos < DEVICE_POSITIONS ? pos : nullptr;
}

void* devices_next(seq_file* m, void* v, s64* pos)
{
    (*pos)++;
    return *pos < DEVICE_POSITIONS ? pos : nullptr;
}

void devices_stop(seq_file* m, void* v) {}

__init_text int proc_devices_init()
{
    (void)proc_create_seq("devices", 0, nullptr, &devices_seq_ops);
    return 0;
}

}  // namespace

const seq_operations devices_seq_ops = {
    .start = devices_start,
    .stop = devices_stop,
    .next = devices_next,
    .show = devices_show,
};

fs_initcall(proc_devices_init);

}  // namespace varnu
