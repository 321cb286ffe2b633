// Terminal drivers: allocation limits, registration with fixed and allocated majors and its
// line devices in the "tty" class, line names, lookups by number and by name, the node modes
// of the class, and the console device's "active" text.
#include <gtest/gtest.h>

#include <host_console.h>

#include <cstring>
#include <string>

#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sysfs.h>
#include <varnu/tty.h>

namespace varnu {
namespace {

// Fixture for driver tests: the device model and the tty class are set up once per process and
// shared, while each test gets its own capture of console output. Registered drivers live in that
// shared state, so a test has to drop what it registers.
class TtyDriverTest : public ::testing::Test {
protected:
    std::string log;
    // Holds the address of `log` while it is engaged. Being declared after it, the capture is
    // destroyed first.
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        // The initializer runs once, in the order the layers build on each other, with the tty
        // class last. Its result is kept, so a failed set-up fails each test and not just the
        // first.
        static bool started = [] {
            chrdev_init();
            host_sysfs_setup();
            device_model_init();
            return tty_class_init() == 0;
        }();
        ASSERT_TRUE(started);
        capture.emplace(&log);
    }
    void TearDown() override { capture.reset(); }

    // Passes an error pointer through unchanged, so the caller can check it. The driver keeps the
    // `stem` pointer itself, which therefore has to outlive it; the tests pass string literals.
    static tty_driver* make(const char* stem, unsigned lines, unsigned long flags, int major)
    {
        tty_driver* d = tty_alloc_driver(lines, flags);
        if (IS_ERR(d))
            return d;
        d->driver_name = stem;
        d->name = stem;
        d->major = major;
        return d;
    }
    // For registered drivers: unregistering comes first, while the caller's reference still keeps
    // the driver alive. After a failed registration just the put is due.
    static void drop(tty_driver* d)
    {
        tty_unregister_driver(d);
        tty_driver_kref_put(d);
    }
    // The placeholder texts let a plain string comparison tell a missing node from a failed read,
    // and show which it was when a test fails.
    static std::string read_sysfs(const char* path)
    {
        kernfs_node* kn = sysfs_lookup(nullptr, path);
        if (!kn)
            return "<none>";
        char buf[PAGE_SIZE_SYSFS];
        ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "<error>" : std::string(buf, size_t(n));
    }
};

TEST_F(TtyDriverTest, AllocationRefusesNoLinesAndNumberedUnnumberedNodes)
{
    EXPECT_EQ(PTR_ERR(tty_alloc_driver(0, 0)), -EINVAL);
    // An unnumbered node is named by the bare stem, so two lines would get the same name.
    EXPECT_EQ(PTR_ERR(tty_alloc_driver(2, TTY_DRV_UNNUMBERED_NODE)), -EINVAL);

    tty_driver* d = tty_alloc_driver(3, 0);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->magic, TTY_DRIVER_MAGIC);
    EXPECT_EQ(d->num, 3u);
    EXPECT_NE(d->ttys, nullptr);
    EXPECT_NE(d->termios, nullptr);
    EXPECT_NE(d->ports, nullptr);
    tty_driver_kref_put(d);

    // Lines in devpts need no tables; one cdev covers a dynamically allocated range.
    d = tty_alloc_driver(3, TTY_DRV_DEVPTS_MEM | TTY_DRV_DYNAMIC_ALLOC);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->ttys, nullptr);
    EXPECT_EQ(d->termios, nullptr);
    EXPECT_EQ(d->ports, nullptr);
    EXPECT_NE(d->cdevs, nullptr);
    tty_driver_kref_put(d);
}

TEST_F(TtyDriverTest, RegistrationCreatesOneClassDevicePerLine)
{
    tty_driver* d = make("ttyQ", 2, 0, 230);
    ASSERT_FALSE(IS_ERR(d));
    d->name_base = 3;
    ASSERT_EQ(tty_register_driver(d), 0);
    EXPECT_TRUE(d->flags & TTY_DRV_INSTALLED);
    EXPECT_EQ(read_sysfs("devices/virtual/tty/ttyQ3/dev"), "230:0\n");
    EXPECT_EQ(read_sysfs("devices/virtual/tty/ttyQ4/dev"), "230:1\n");
    EXPECT_NE(d->cdevs[0], nullptr);
    EXPECT_NE(d->cdevs[1], nullptr);

    int index = -1;
    {
        // The lookup runs under the table mutex and takes a reference on a hit, which is given
        // back after the block. Minor 2 lies just past the two lines and finds nothing.
        mutex_guard g(&tty_table_mutex);
        EXPECT_EQ(tty_find_driver(MKDEV(230, 1), &index), d);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(tty_find_driver(MKDEV(230, 2), &index), nullptr);
    }
    tty_driver_kref_put(d);  // the lookup's reference

    // Line numbers run from 0 to num - 1, so 2 is the first invalid one for a driver with two
    // lines.
    EXPECT_TRUE(IS_ERR(tty_register_device(d, 2, nullptr)));
    EXPECT_NE(log.find("ttyQ: Attempt to register invalid tty line number (2)\n"), std::string::npos) << log;

    // The same numbers cannot be registered twice.
    tty_driver* twin = make("ttyR", 1, TTY_DRV_DYNAMIC_DEV, 230);
    // One overlapping number, 230:0, is enough for a refusal. The twin was never registered, so
    // its reference is dropped without unregistering it.
    EXPECT_EQ(tty_register_driver(twin), -EBUSY);
    tty_driver_kref_put(twin);

    drop(d);
    EXPECT_EQ(read_sysfs("devices/virtual/tty/ttyQ3/dev"), "<none>") << "the devices go with the driver";
}

TEST_F(TtyDriverTest, MajorZeroIsAllocatedAndReported)
{
    tty_driver* d = make("ttyD", 1, TTY_DRV_DYNAMIC_DEV, 0);
    d->minor_start = 5;
    ASSERT_EQ(tty_register_driver(d), 0);
    EXPECT_GT(d->major, 0);
    EXPECT_EQ(d->minor_start, 5);
    dev_t n = 0;
    EXPECT_EQ(tty_dev_name_to_number("ttyD0", &n), 0);
    EXPECT_EQ(n, MKDEV(unsigned(d->major), 5));
    drop(d);
}

TEST_F(TtyDriverTest, LineNames)
{
    // Ordinary names append name_base + index, so 64 + 1 gives ttyS65. Pty names write that sum as
    // a letter for each block of 16 lines and a hex digit within it: 31 is 1 * 16 + 15, hence q
    // and f. The letters run from p to z and then from a to e, so 255 ends in "ef".
    struct {
        const char* stem;
        s16 type, subtype;
        unsigned long flags;
        int name_base, index;
        const char* want;
    } cases[] = {
        {"ttyS", TTY_DRV_TYPE_SERIAL, 0, 0, 0, 7, "ttyS7"},
        {"ttyS", TTY_DRV_TYPE_SERIAL, 0, 0, 64, 1, "ttyS65"},
        {"console", TTY_DRV_TYPE_SYSTEM, 0, TTY_DRV_UNNUMBERED_NODE, 0, 0, "console"},
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_MASTER, 0, 0, 0, "ptyp0"},
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_SLAVE, 0, 0, 0, "ttyp0"},
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_MASTER, 0, 0, 16, "ptyq0"},
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_MASTER, 0, 0, 31, "ptyqf"},
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_MASTER, 0, 250, 6, "ptyp0"},  // 256 wraps
        {"pty", TTY_DRV_TYPE_PTY, PTY_SUBTYPE_SLAVE, 0, 0, 255, "ttyef"},
    };
    for (auto& c : cases) {
        tty_driver d;
        // The driver is neither allocated nor registered; naming needs just the fields set below,
        // and the rest is zero.
        std::memset(static_cast<void*>(&d), 0, sizeof(d));
        d.name = c.stem;
        d.type = c.type;
        d.subtype = c.subtype;
        d.flags = c.flags;
        d.name_base = c.name_base;
        char buf[TTY_NAME_LEN];
        int len = tty_line_name(&d, c.index, buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(len, int(std::strlen(c.want)));
    }
}

TEST_F(TtyDriverTest, NamesToNumbersMatchTheWholeStem)
{
    // One stem is a prefix of the other, so a lookup that stopped at "tty" could pick the wrong
    // driver for ttyS1. Its number also adds the first minor: 64 + 1 = 65.
    tty_driver* tty = make("tty", 8, TTY_DRV_DYNAMIC_DEV, 231);
    tty_driver* ttys = make("ttyS", 4, TTY_DRV_DYNAMIC_DEV, 232);
    ttys->minor_start = 64;
    ASSERT_EQ(tty_register_driver(tty), 0);
    ASSERT_EQ(tty_register_driver(ttys), 0);
    struct {
        const char* name;
        int result;
        dev_t number;
    } cases[] = {
        {"ttyS1", 0, MKDEV(232, 65)},
        {"tty3", 0, MKDEV(231, 3)},
        {"ttyS", -EINVAL, 0},
        {"ttyS4", -ENODEV, 0},   // past the lines
        {"ttyX1", -ENODEV, 0},
        {"ttyS1x", -EINVAL, 0},  // not a number after the stem
    };
    for (auto& c : cases) {
        dev_t n = 0;
        EXPECT_EQ(tty_dev_name_to_number(c.name, &n), c.result) << c.name;
        // The number is compared for successful lookups alone; failed ones are judged by their
        // error code.
        if (!c.result)
            EXPECT_EQ(n, c.number) << c.name;
    }
    drop(ttys);
    drop(tty);
}

TEST_F(TtyDriverTest, OnlyTtyAndPtmxNodesAreOpenToAll)
{
    struct {
        dev_t devt;
        umode_t want;
    } cases[] = {{TTY_DEVNUM, 0666}, {PTMX_DEVNUM, 0666}, {CONSOLE_DEVNUM, 0600}, {MKDEV(4, 64), 0600}};
    for (auto& c : cases) {
        device dev{};
        dev.devt = c.devt;
        // Starts at the restrictive mode, so the 0600 rows check that the class leaves it alone
        // and the 0666 rows that it widens it.
        umode_t mode = 0600;
        EXPECT_EQ(tty_class_devnode(&dev, &mode), nullptr);
        EXPECT_EQ(mode, c.want) << std::hex << c.devt;
    }
}

// Consoles for the "active" text: each names line `index` of `driver` (or none).
tty_driver* active_driver;
// `data` serves as a yes-or-no mark here; the driver returned is the shared active_driver. The
// index is filled in even when there is no driver.
tty_driver* active_device(console* con, int* index)
{
    *index = con->index;
    return con->data ? active_driver : nullptr;
}
// Prints nothing: what counts is that the pointer is set, since a console without a write function
// is left out of the list.
void active_write(console* con, const char* text, unsigned len) {}

TEST_F(TtyDriverTest, ActiveListsUsableConsolesNewestLast)
{
    tty_driver serial{};
    serial.name = "ttyS";
    serial.major = int(TTY_MAJOR);
    active_driver = &serial;

    // Three of the 20 are made unusable below, which leaves 17, one more than the 16 that are
    // collected. The last one, c19, must therefore be missing from the text.
    constexpr int N = 20;
    console cons[N] = {};
    for (int i = 0; i < N; i++) {
        std::snprintf(cons[i].name, sizeof(cons[i].name), "c%d", i);
        cons[i].index = s16(i);
        cons[i].flags = CONSOLE_ENABLED;
        cons[i].write = active_write;
        cons[i].device = active_device;
        cons[i].data = &serial;
    }
    cons[0].data = nullptr;     // no tty: its own name
    cons[1].flags = 0;          // disabled: left out
    cons[2].write = nullptr;    // cannot print: left out
    cons[3].device = nullptr;   // no device: left out
    cons[4].index = 0;          // line 0 of the serial major: its own name
    // Differs from the position in the list, which shows that the number printed comes from the
    // console's index: ttyS2, not ttyS5.
    cons[5].index = 2;
    cons[5].data = &serial;

    // The global list is exchanged under the console lock and put back the same way, because these
    // consoles live on the stack. The formatting call in between is made with the lock released.
    console_lock();
    console* saved = console_drivers;
    for (int i = N - 1; i >= 0; i--) {
        cons[i].next = i + 1 < N ? &cons[i + 1] : nullptr;
    }
    console_drivers = &cons[0];
    console_unlock();

    char buf[PAGE_SIZE_SYSFS];
    ssize_t n = console_active_format(buf);

    console_lock();
    console_drivers = saved;
    console_unlock();

    // In list order 0, 4, 5 .. 18 are collected (16 of them); printed last first.
    std::string want;
    for (int i = 18; i >= 6; i--)
        want += "ttyS" + std::to_string(i) + " ";
    // The consoles that fall back to their own name get the index appended: "c4" with index 0
    // gives c40, and "c0" gives c00. A newline, not a space, ends the line.
    want += "ttyS2 c40 c00\n";
    EXPECT_EQ(std::string(buf, size_t(n)), want);
}

TEST_F(TtyDriverTest, ActiveIsEmptyWithoutConsoles)
{
    console_lock();
    console* saved = console_drivers;
    console_drivers = nullptr;
    console_unlock();
    char buf[PAGE_SIZE_SYSFS];
    // With no console to list, the length is zero: not even the closing newline is written.
    EXPECT_EQ(console_active_format(buf), 0);
    console_lock();
    console_drivers = saved;
    console_unlock();
}

}  // namespace
}  // namespace varnu
