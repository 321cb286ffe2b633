// The runner's disk announced as a driver announces its disk, on the e500 itself: the table
// that sfdisk wrote into the disk file is read through the request path at the announcement
// (the scan line is on the console), and /proc/partitions is printed for the emulator case.
#include "../ktest.h"
#include "test_ramdisk.h"

#include <varnu/blkdev.h>
#include <varnu/err.h>
#include <varnu/genhd.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "../../../block/disk_internal.h"

namespace varnu::ktest {

namespace {

using namespace test_ramdisk;

constexpr size_t LISTING_BYTES = 4096;

// /proc/partitions' text into buf; its length.
size_t partitions_text(char* buf)
{
    seq_file m{};
    m.buf = buf;
    m.size = LISTING_BYTES;
    s64 pos = 0;
    void* v = partitions_seq_ops.start(&m, &pos);
    while (v) {
        KTEST_EXPECT(partitions_seq_ops.show(&m, v) == 0);
        v = partitions_seq_ops.next(&m, v, &pos);
    }
    partitions_seq_ops.stop(&m, v);
    return m.count;
}

void runner_disk_is_announced_with_its_partitions()
{
    ramdisk* rd = ramdisk_of_node();
    KTEST_EXPECT((rd != nullptr) == ramdisk_node_in_tree());
    if (!rd)
        return;
    int major = register_blkdev(0, "rdt");
    if (!KTEST_EXPECT(major > 0))
        return;
    gendisk* disk = alloc_disk(16);
    if (!KTEST_EXPECT(disk)) {
        unregister_blkdev(unsigned(major), "rdt");
        return;
    }
    disk->major = major;
    disk->first_minor = 0;
    snprintf(disk->disk_name, DISK_NAME_LEN, "rdt");
    disk->fops = rd->disk->fops;
    disk->queue = rd->queue;
    disk->private_data = rd;
    disk_set_capacity(disk, rd->bytes >> 9);
    device_add_disk(nullptr, disk, nullptr);

    char* text = static_cast<char*>(kzalloc(LISTING_BYTES + 1, GFP_KERNEL));
    if (KTEST_EXPECT(text)) {
        size_t n = partitions_text(text);
        KTEST_EXPECT(n > 0 && n < LISTING_BYTES);
        for (char* line = text; *line;) {
            char* end = strchr(line, '\n');
            if (end)
                *end = '\0';
            printk(KERN_INFO "disks: |%s|\n", line);
            if (!end)
                break;
            line = end + 1;
        }
        kfree(text);
    }
    // A file with a table (the emulator case's, from sfdisk) has its first logical partition
    // where the script put it; a file without one gives the disk alone.
    const bool table = u8(rd->mem[510]) == 0x55 && u8(rd->mem[511]) == 0xaa;
    disk_part* p5 = disk_get_part(disk, 5);
    disk_part* p1 = disk_get_part(disk, 1);
    if (table)
        KTEST_EXPECT(p5 && p5->start == 640 && p5->size == 128);
    else
        KTEST_EXPECT(!p1 && !p5);
    disk_put_part(p5);
    disk_put_part(p1);
    del_gendisk(disk);
    put_disk(disk);
    unregister_blkdev(unsigned(major), "rdt");
}

}  // namespace

extern const test_case disk_cases[] = {
    {"disks: the runner's disk, when there is one, is announced and its partitions read",
     runner_disk_is_announced_with_its_partitions},
};
extern const unsigned disk_case_count = sizeof(disk_cases) / sizeof(disk_cases[0]);

}  // namespace varnu::ktest
