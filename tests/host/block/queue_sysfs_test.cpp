// The "queue" directory of a registered queue: its files show the limits and flags and take
// the writable ones within their bounds; the "mq" directory has an object per hardware
// context. (Files whose store freezes the queue are left out: a registered queue's usage
// count is per-CPU, and its freeze sleeps for a grace period, which the host build cannot;
// each case switches the count back before it ends.)
#include "block_fixture.h"

namespace varnu::blktest {
namespace {

struct QueueFiles : Ramdisk {
    bool registered = false;
    void SetUp() override
    {
        Ramdisk::SetUp();
        make({}, "ktqs0");
        // The disk's device (of the block class, from disk allocation) as the disk
        // registration would add it, for the queue to sit under.
        device* dev = disk_dev(disk());
        ASSERT_EQ(dev_set_name(dev, "%s", "ktqs0"), 0);
        ASSERT_EQ(device_add(dev), 0);
        ASSERT_EQ(blk_register_queue(disk()), 0);
        registered = true;
    }
    void TearDown() override
    {
        if (registered) {
            // Back to the atomic usage count, whose freeze needs no grace period.
            percpu_ref_switch_to_atomic(&q()->usage_counter, nullptr);
            rcu_barrier();
            blk_unregister_queue(disk());
            device_del(disk_dev(disk()));
        }
        Ramdisk::TearDown();
    }
    // A file under the disk's device: "queue/NAME" unless the name has a directory.
    kernfs_node* file(const char* name)
    {
        std::string path = std::string("devices/virtual/block/ktqs0/") + (strchr(name, '/') ? "" : "queue/") + name;
        return sysfs_lookup(sysfs_root(), path.c_str());
    }
    std::string read(const char* name)
    {
        kernfs_node* kn = file(name);
        if (!kn)
            return "(missing)";
        // Show buffers are whole pages.
        struct page* pg = alloc_page(GFP_KERNEL);
        char* buf = static_cast<char*>(page_address(pg));
        ssize_t n = sysfs_read(kn, buf);
        std::string text = n < 0 ? "(error " + std::to_string(n) + ")" : std::string(buf, size_t(n));
        __free_page(pg);
        return text;
    }
    ssize_t write(const char* name, const char* text)
    {
        kernfs_node* kn = file(name);
        return kn ? sysfs_write(kn, text, strlen(text)) : -ENOENT;
    }
};

struct file_case {
    const char* name;
    const char* written;  // or none: only read
    ssize_t result;       // of the write
    const char* shown;    // afterwards
};

TEST_F(QueueFiles, FilesShowAndTakeTheirValuesWithinTheirBounds)
{
    blk_queue_max_hw_sectors(q(), 256);
    const file_case cases[] = {
        {"max_hw_sectors_kb", nullptr, 0, "128\n"},
        {"max_sectors_kb", "64", 2, "64\n"},
        {"max_sectors_kb", "256", -EINVAL, "64\n"},
        {"max_sectors_kb", "2", -EINVAL, "64\n"},
        {"logical_block_size", nullptr, 0, "512\n"},
        {"rotational", "1", 1, "1\n"},
        {"rotational", "0", 1, "0\n"},
        {"nomerges", "2", 1, "2\n"},
        {"nomerges", "0", 1, "0\n"},
        {"write_cache", "write back", 10, "write back\n"},
        {"write_cache", "write through", 13, "write through\n"},
    };
    for (const file_case& c : cases) {
        if (c.written)
            EXPECT_EQ(write(c.name, c.written), c.result) << c.name << " <- " << c.written;
        EXPECT_EQ(read(c.name), c.shown) << c.name;
    }
    EXPECT_EQ(q()->limits.max_sectors, 128u);
}

TEST_F(QueueFiles, EachHardwareContextHasItsObjectUnderMq)
{
    EXPECT_EQ(read("mq/0/nr_tags"), "16\n");
    EXPECT_EQ(read("mq/0/nr_reserved_tags"), "0\n");
    EXPECT_EQ(read("mq/0/cpu_list"), "0\n");
    EXPECT_EQ(file("mq/1"), nullptr) << "one hardware queue";
}

}  // namespace
}  // namespace varnu::blktest
