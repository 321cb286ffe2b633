// Descriptor clocks: a driver's clock registered as a character device, opened through the
// character-device map and reached through the clock id of its descriptor. Reads and sets
// answer through the driver's operations, a set needs a descriptor open for writing, a
// missing operation is EOPNOTSUPP, and once the driver unregisters, the open file answers
// ENODEV (poll: the error mask) instead of reaching the driver.
#include "../base/fixture.h"
#include "../fs_context/file_caches.h"

#include <varnu/cdev.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/posix-timers.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

struct fake_clock {
    posix_clock clock;
    s64 now = 0;
    int sets = 0;
};

fake_clock* fake_of(posix_clock* pc) { return container_of(pc, &fake_clock::clock); }

int fake_gettime(posix_clock* pc, timespec64* ts)
{
    *ts = ns_to_timespec64(fake_of(pc)->now);
    return 0;
}

int fake_settime(posix_clock* pc, const timespec64* ts)
{
    fake_of(pc)->now = timespec64_to_ns(*ts);
    fake_of(pc)->sets++;
    return 0;
}

long fake_ioctl(posix_clock* pc, unsigned cmd, unsigned long arg) { return long(cmd); }

struct PosixClockTest : test::DeviceModelTest {
    device dev{};
    fake_clock fake{};
    dev_t base = 0;
    bool registered = false;
    files_table* saved_files = nullptr;
    static inline int releases;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ASSERT_TRUE(ctx_test::file_caches_ready());
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        chrdev_init();
        ASSERT_EQ(alloc_chrdev_region(&base, 0, 1, "ptp-fake"), 0);
        releases = 0;
        device_initialize(&dev);
        dev.release = [](device*) { releases++; };
        dev.devt = base;
        ASSERT_EQ(dev_set_name(&dev, "ptpfake%d", 0), 0);
        fake.clock.ops.clock_gettime = fake_gettime;
        fake.clock.ops.clock_settime = fake_settime;
        fake.clock.ops.ioctl = fake_ioctl;
        fake.now = 5 * 1000000000ll + 7;
        // The registration takes over the driver's reference to its device.
        ASSERT_EQ(posix_clock_register(&fake.clock, &dev), 0);
        registered = true;
    }

    void unregister()
    {
        posix_clock_unregister(&fake.clock);
        registered = false;
    }

    void TearDown() override
    {
        if (registered)
            unregister();
        unregister_chrdev_region(base, 1);
        exit_task_files(current);
        current->files = saved_files;
        DeviceModelTest::TearDown();
    }

    // An open of the clock's node, installed as a descriptor of the current task.
    struct opened {
        inode in{};
        filp file{};
        int fd = -1;
    };
    void open_clock(opened* o, u32 mode)
    {
        o->in.i_mode = S_IFCHR | 0600;
        o->in.i_rdev = base;
        o->in.i_mapping = &o->in.i_data;
        list_init(&o->in.i_devices);
        o->file.f_op = &def_chr_fops;
        o->file.f_inode = &o->in;
        o->file.f_mode = mode;
        atomic_set(&o->file.f_count, 1000);  // the test's: never freed by a put
        ASSERT_EQ(chrdev_open(&o->in, &o->file), 0);
        o->fd = get_unused_fd_flags(0);
        ASSERT_GE(o->fd, 0);
        fd_install(unsigned(o->fd), &o->file);
    }
    void close_clock(opened* o)
    {
        ASSERT_EQ(__close_fd(current->files, unsigned(o->fd)), 0);
        o->file.f_op->release(&o->in, &o->file);
        cdev_put(o->in.i_cdev);
        cd_forget(&o->in);
    }
};

TEST_F(PosixClockTest, ReadsSetsAndRefusalsThroughTheDescriptorId)
{
    opened ro, rw;
    open_clock(&ro, FM_READ);
    open_clock(&rw, FM_READ | FM_WRITE);
    timespec64_record t;
    ASSERT_EQ(sys_clock_gettime64(fd_to_clockid(ro.fd), &t), 0);
    EXPECT_EQ(t.sec, 5);
    EXPECT_EQ(t.nsec, 7);
    // No resolution operation, and a set needs a descriptor open for writing.
    EXPECT_EQ(sys_clock_getres_time64(fd_to_clockid(ro.fd), &t), -EOPNOTSUPP);
    timespec64_record v = {9, 0};
    EXPECT_EQ(sys_clock_settime64(fd_to_clockid(ro.fd), &v), -EACCES);
    EXPECT_EQ(fake.sets, 0);
    EXPECT_EQ(sys_clock_settime64(fd_to_clockid(rw.fd), &v), 0);
    EXPECT_EQ(fake.now, 9 * 1000000000ll);
    // Descriptors that are not clocks, or not open.
    EXPECT_EQ(sys_clock_gettime64(fd_to_clockid(999), &t), -EINVAL);
    // The file's own operations reach the driver.
    EXPECT_EQ(rw.file.f_op->unlocked_ioctl(&rw.file, 42, 0), 42);
    EXPECT_EQ(rw.file.f_op->read(&rw.file, nullptr, 0, nullptr), -EINVAL);
    EXPECT_EQ(rw.file.f_op->poll(&rw.file, nullptr), 0u);

    unregister();
    // The open files still hold the device.
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(sys_clock_gettime64(fd_to_clockid(ro.fd), &t), -ENODEV);
    EXPECT_EQ(sys_clock_settime64(fd_to_clockid(rw.fd), &v), -ENODEV);
    EXPECT_EQ(rw.file.f_op->unlocked_ioctl(&rw.file, 42, 0), -ENODEV);
    EXPECT_EQ(rw.file.f_op->read(&rw.file, nullptr, 0, nullptr), -ENODEV);
    EXPECT_EQ(rw.file.f_op->poll(&rw.file, nullptr), 8u);
    EXPECT_EQ(fake.sets, 1);
    close_clock(&ro);
    close_clock(&rw);
    EXPECT_EQ(releases, 1);
}

}  // namespace

}  // namespace varnu
