// Device coredumps: publishing with the links both ways, reading "data" at any offset, one
// dump per failing device, deletion by a write, by the "disabled" switch and by expiry, and
// the flat and scatter-list dumps' own read and free functions.
#include "../base/fixture.h"

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <set>

#include <varnu/devcoredump.h>
#include <varnu/errno.h>
#include <varnu/hardirq.h>
#include <varnu/jiffies.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/preempt.h>
#include <varnu/scatterlist.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// What the dumps' own free function saw.
std::vector<void*> freed;
void note_free(void* data) { freed.push_back(data); }
varnu::ssize_t read_flat(char* buffer, s64 offset, size_t count, void* data, size_t datalen)
{
    return memory_read_from_buffer(buffer, count, &offset, data, datalen);
}

class DevcoredumpTest : public DeviceModelTest {
protected:
    device failing{};
    device other{};

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        if (!started) {
            workqueue_host_setup();
            (void)host::vmalloc_boot_once();
            timer_wheel_boot_init();
            ASSERT_EQ(devcoredump_init(), 0);
            started = true;
        }
        host::alloc_fail_after = -1;
        freed.clear();
        for (auto [dev, name] : {std::pair{&failing, "crashy"}, std::pair{&other, "wobbly"}}) {
            dev->init_name = name;
            dev->release = [](device*) {};
            ASSERT_EQ(device_register(dev), 0);
        }
        // The first dump makes the class's directory under devices/virtual, which stays: one
        // made and deleted here lets every case start alike, whatever ran before it.
        static bool warmed;
        if (!warmed) {
            static char warm[1];
            dev_coredumpm(&other, nullptr, warm, sizeof(warm), GFP_KERNEL, read_flat, note_free);
            ASSERT_EQ(write_data(dump_of(&other), "1"), 1);
            workqueue_host_run_pending();
            ASSERT_EQ(freed, std::vector<void*>{warm});
            freed.clear();
            warmed = true;
        }
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        // Whatever a case left published goes now, before its failing device.
        write("class/devcoredump/disabled", "1");
        workqueue_host_run_pending();
        devcoredump_host_enable();
        EXPECT_TRUE(dumps().empty());
        device_unregister(&failing);
        device_unregister(&other);
        DeviceModelTest::TearDown();
    }

    // The names of the published dumps.
    static std::set<std::string> dumps()
    {
        std::set<std::string> names;
        for (rb_node* n = rb_first(&node("class/devcoredump")->dir.children); n; n = rb_next(n)) {
            kernfs_node* kn = rb_entry(n, &kernfs_node::rb);
            if ((kn->flags & KERNFS_TYPE_MASK) == KERNFS_LINK)
                names.insert(kn->name);
        }
        return names;
    }
    // The dump the failing device links to, or null.
    static kobject* dump_of(device* dev)
    {
        kernfs_node* link = sysfs_lookup(dev->kobj.sd, "devcoredump");
        return link ? sysfs_link_target(link) : nullptr;
    }
    static varnu::ssize_t read_at(kobject* dump, s64 pos, size_t count, char* buf)
    {
        kernfs_node* data = sysfs_lookup(dump->sd, "data");
        sysfs_bin_attr* attr = sysfs_node_bin(data);
        return attr->read(nullptr, dump, attr, buf, pos, count);
    }
    static varnu::ssize_t write_data(kobject* dump, const char* text)
    {
        sysfs_bin_attr* attr = sysfs_node_bin(sysfs_lookup(dump->sd, "data"));
        return attr->write(nullptr, dump, attr, const_cast<char*>(text), 0, varnu::strlen(text));
    }
    // A show function gets a whole page, as from the file code.
    static std::string read_page(const char* path)
    {
        alignas(PAGE_SIZE_SYSFS) static char page_buf[PAGE_SIZE_SYSFS];
        varnu::ssize_t n = sysfs_read(node(path), page_buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(page_buf, size_t(n));
    }
    // `n` ticks pass with the timer softirq run, then the queued work.
    static void let_time_pass(unsigned long n)
    {
        jiffies += n;
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        workqueue_host_run_pending();
    }
};

TEST_F(DevcoredumpTest, APublishedDumpIsLinkedBothWaysAndReadAtAnyOffset)
{
    char* data = static_cast<char*>(vmalloc(100));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 100; i++)
        data[i] = char(i);
    dev_coredumpv(&failing, data, 100, GFP_KERNEL);

    kobject* dump = dump_of(&failing);
    ASSERT_NE(dump, nullptr) << "the failing device links to its dump";
    std::string name = kobject_name(dump);
    EXPECT_EQ(name.rfind("devcd", 0), 0u) << name;
    EXPECT_EQ(dumps(), std::set<std::string>{name});
    EXPECT_EQ(sysfs_link_target(sysfs_lookup(dump->sd, "failing_device")), &failing.kobj);
    EXPECT_EQ(sysfs_lookup(dump->sd, "data")->mode & 0777, 0600);

    struct {
        s64 pos;
        size_t count;
        varnu::ssize_t expect;
    } cases[] = {
        {0, 100, 100}, {0, 4096, 100}, {90, 64, 10}, {99, 1, 1}, {100, 64, 0}, {250, 8, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.pos << " count " << c.count);
        char buf[4096];
        varnu::ssize_t n = read_at(dump, c.pos, c.count, buf);
        ASSERT_EQ(n, c.expect);
        for (varnu::ssize_t i = 0; i < n; i++)
            ASSERT_EQ(buf[i], char(c.pos + i));
    }
}

TEST_F(DevcoredumpTest, OnlyTheFirstDumpOfADeviceIsPublished)
{
    static char first[8], second[8], elsewhere[8];
    dev_coredumpm(&failing, nullptr, first, sizeof(first), GFP_KERNEL, read_flat, note_free);
    kobject* dump = dump_of(&failing);
    ASSERT_NE(dump, nullptr);
    dev_coredumpm(&failing, nullptr, second, sizeof(second), GFP_KERNEL, read_flat, note_free);
    EXPECT_EQ(freed, std::vector<void*>{second}) << "the second dump is freed at once";
    EXPECT_EQ(dump_of(&failing), dump);
    EXPECT_EQ(dumps().size(), 1u);

    // Another device's dump is its own.
    dev_coredumpm(&other, nullptr, elsewhere, sizeof(elsewhere), GFP_KERNEL, read_flat, note_free);
    EXPECT_NE(dump_of(&other), nullptr);
    EXPECT_EQ(dumps().size(), 2u);
    EXPECT_EQ(freed.size(), 1u);
}

TEST_F(DevcoredumpTest, AWriteToDataDeletesTheDumpAndItsLinks)
{
    static char data[16];
    long live = host_sysfs_alloc_live();
    dev_coredumpm(&failing, nullptr, data, sizeof(data), GFP_KERNEL, read_flat, note_free);
    kobject* dump = dump_of(&failing);
    ASSERT_NE(dump, nullptr);
    std::string name = kobject_name(dump);

    EXPECT_EQ(write_data(dump, "x"), 1) << "the whole count is reported written";
    EXPECT_EQ(write_data(dump, "again"), 5) << "a second write before the deletion ran";
    workqueue_host_run_pending();
    EXPECT_EQ(freed, std::vector<void*>{data}) << "freed once";
    EXPECT_EQ(dump_of(&failing), nullptr);
    EXPECT_EQ(sysfs_lookup(failing.kobj.sd, "devcoredump"), nullptr);
    EXPECT_EQ(node(("class/devcoredump/" + name).c_str()), nullptr);
    EXPECT_EQ(node(("devices/virtual/devcoredump/" + name).c_str()), nullptr);
    EXPECT_EQ(host_sysfs_alloc_live(), live) << "the entry and its files are gone";
    EXPECT_EQ(unsigned(atomic_read(&failing.kobj.kref.refcount)), 1u) << "the failing device's reference is dropped";

    // The device may crash again.
    dev_coredumpm(&failing, nullptr, data, sizeof(data), GFP_KERNEL, read_flat, note_free);
    ASSERT_NE(dump_of(&failing), nullptr);
    EXPECT_NE(kobject_name(dump_of(&failing)), name) << "each dump gets a new number";
}

// A write that reaches "data" while the deletion runs (the deletion waits for it to leave
// the file) must not queue the deletion again: the entry is freed when this run ends. The
// class interface's removal hook runs inside the deletion, before the files go.
kobject* racing_dump;
varnu::ssize_t racing_write_result;

TEST_F(DevcoredumpTest, AWriteDuringTheDeletionDoesNotQueueItAgain)
{
    static char data[4];
    dev_coredumpm(&failing, nullptr, data, sizeof(data), GFP_KERNEL, read_flat, note_free);
    racing_dump = dump_of(&failing);
    ASSERT_NE(racing_dump, nullptr);
    class_interface intf{};
    intf.class_ = kobj_to_dev(racing_dump)->class_;
    intf.remove_dev = [](device* dev, class_interface*) {
        if (&dev->kobj == racing_dump)
            racing_write_result = write_data(racing_dump, "late");
    };
    ASSERT_EQ(class_interface_register(&intf), 0);
    racing_write_result = 0;

    ASSERT_EQ(write_data(racing_dump, "1"), 1);
    workqueue_host_run_pending();
    class_interface_unregister(&intf);
    EXPECT_EQ(racing_write_result, 4) << "the late write still reports its count";
    EXPECT_EQ(freed, std::vector<void*>{data});
    EXPECT_EQ(dump_of(&failing), nullptr);
    workqueue_host_run_pending();  // a second run would touch the freed entry
    EXPECT_EQ(freed.size(), 1u);
}

TEST_F(DevcoredumpTest, TheDisabledSwitchOnlyTurnsOnAndDeletesEveryDump)
{
    static char a[4], b[4], later[4];
    EXPECT_EQ(read_page("class/devcoredump/disabled"), "0\n");
    dev_coredumpm(&failing, nullptr, a, sizeof(a), GFP_KERNEL, read_flat, note_free);
    dev_coredumpm(&other, nullptr, b, sizeof(b), GFP_KERNEL, read_flat, note_free);
    ASSERT_EQ(dumps().size(), 2u);

    for (const char* bad : {"0", "2", "-1", "yes", "1x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(write("class/devcoredump/disabled", bad), -EINVAL);
    }
    EXPECT_EQ(read_page("class/devcoredump/disabled"), "0\n");
    EXPECT_EQ(dumps().size(), 2u) << "a refused write deletes nothing";

    EXPECT_EQ(write("class/devcoredump/disabled", "1\n"), 2);
    EXPECT_TRUE(dumps().empty()) << "no waiting for the expiry";
    EXPECT_EQ(std::set<void*>(freed.begin(), freed.end()), (std::set<void*>{a, b}));
    EXPECT_EQ(dump_of(&failing), nullptr);
    EXPECT_EQ(read_page("class/devcoredump/disabled"), "1\n");

    dev_coredumpm(&failing, nullptr, later, sizeof(later), GFP_KERNEL, read_flat, note_free);
    EXPECT_EQ(freed.back(), later) << "freed without being published";
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(write("class/devcoredump/disabled", "0"), -EINVAL);
    EXPECT_EQ(read_page("class/devcoredump/disabled"), "1\n") << "it cannot be switched back";
}

TEST_F(DevcoredumpTest, AnUnreadDumpExpiresAfterFiveMinutes)
{
    static char data[4];
    dev_coredumpm(&failing, nullptr, data, sizeof(data), GFP_KERNEL, read_flat, note_free);
    ASSERT_NE(dump_of(&failing), nullptr);
    let_time_pass(300 * HZ - 1);
    EXPECT_NE(dump_of(&failing), nullptr) << "not a tick early";
    // The timer wheel may fire a timer this far out up to one slot of its level late.
    let_time_pass(4096 + 1);
    EXPECT_EQ(dump_of(&failing), nullptr);
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(freed, std::vector<void*>{data});
}

TEST_F(DevcoredumpTest, AFailedAllocationFreesTheDumpAndPublishesNothing)
{
    static char data[4];
    host::alloc_fail_after = 0;
    dev_coredumpm(&failing, nullptr, data, sizeof(data), GFP_KERNEL, read_flat, note_free);
    host::alloc_fail_after = -1;
    EXPECT_EQ(freed, std::vector<void*>{data});
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(dump_of(&failing), nullptr);
    EXPECT_EQ(unsigned(atomic_read(&failing.kobj.kref.refcount)), 1u);
}

// A dump in two chained arrays: a page, an entry without one, the link; then the last page.
// The dump ends 100 bytes into the second page: the rest of that page is not part of it.
TEST_F(DevcoredumpTest, AScatterListDumpReadsUpToItsLengthAndFreesEveryPart)
{
    long pages_before = host::pages_live();
    long live_before = host_sysfs_alloc_live();
    scatterlist* head = static_cast<scatterlist*>(kmalloc(3 * sizeof(scatterlist), GFP_KERNEL));
    scatterlist* tail = static_cast<scatterlist*>(kmalloc(1 * sizeof(scatterlist), GFP_KERNEL));
    ASSERT_TRUE(head && tail);
    sg_init_table(head, 3);
    sg_init_table(tail, 1);
    page* p0 = alloc_page(GFP_KERNEL);
    page* p1 = alloc_page(GFP_KERNEL);
    ASSERT_TRUE(p0 && p1);
    memset(page_address(p0), 'a', PAGE_SIZE);
    memset(page_address(p1), 'b', PAGE_SIZE);
    sg_set_page(&head[0], p0, PAGE_SIZE, 0);
    head[1].length = 0;  // no page
    sg_chain(head, 3, tail);
    sg_set_page(&tail[0], p1, PAGE_SIZE, 0);
    const size_t datalen = PAGE_SIZE + 100;
    dev_coredumpsg(&failing, head, datalen, GFP_KERNEL);
    kobject* dump = dump_of(&failing);
    ASSERT_NE(dump, nullptr);

    struct {
        s64 pos;
        size_t count;
        varnu::ssize_t expect;
        std::string data;
    } cases[] = {
        {0, 4, 4, "aaaa"},
        {PAGE_SIZE - 2, 4, 4, "aabb"},
        {PAGE_SIZE + 90, 64, 10, std::string(10, 'b')},  // not the page's bytes past the end
        {0, 2 * PAGE_SIZE, varnu::ssize_t(datalen), std::string(PAGE_SIZE, 'a') + std::string(100, 'b')},
        {s64(datalen), 8, 0, ""},
        {s64(datalen) + 1, 8, -EINVAL, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.pos << " count " << c.count);
        std::vector<char> buf(c.count);
        varnu::ssize_t n = read_at(dump, c.pos, c.count, buf.data());
        ASSERT_EQ(n, c.expect);
        if (n > 0) {
            EXPECT_EQ(std::string(buf.data(), size_t(n)), c.data);
        }
    }

    EXPECT_EQ(write_data(dump, "1"), 1);
    workqueue_host_run_pending();
    EXPECT_EQ(dump_of(&failing), nullptr);
    EXPECT_EQ(host::pages_live(), pages_before) << "both pages freed";
    EXPECT_EQ(host_sysfs_alloc_live(), live_before) << "both arrays and the entry freed";
}

}  // namespace
