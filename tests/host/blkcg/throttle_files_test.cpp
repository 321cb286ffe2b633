// Throttling's control files on a group: "io.max" on the unified hierarchy and the
// "blkio.throttle.*_device" files of the first version, written and read back as a user
// would, with the errors of malformed lines, unknown devices and zero values; and the limits
// that reach the group's throttle record.
#include <string>

#include <varnu/errno.h>

#include "blkcg_fixture.h"

namespace varnu::blkcg_test {
namespace {

struct ThrottleFiles : BlkcgTest {
    fake_disk disk{8, 16};

    throttle_group* tg_of(cgroup_subsys_state* css)
    {
        rcu_read_lock();
        blkg* g = blkg_lookup(bc(css), &disk.q);
        rcu_read_unlock();
        return g ? blkg_to_tg(g) : nullptr;
    }

    static ssize_t write(host::cgroup_file& f, const std::string& text) { return f.write(text.c_str()); }
};

TEST_F(ThrottleFiles, IoMaxIsWrittenAndShownPerDevice)
{
    ASSERT_EQ(disk.init_result, 0);
    cgroup_subsys_state* css = mkdir(root());
    host::cgroup_file f(css, "io.max");
    ASSERT_NE(f.cft, nullptr);
    EXPECT_EQ(f.read(), "");

    const std::string line = "8:16 rbps=1048576 wiops=120\n";
    EXPECT_EQ(write(f, line), ssize_t(line.size()));
    EXPECT_EQ(f.read(), "8:16 rbps=1048576 wbps=max riops=max wiops=120\n");
    throttle_group* tg = tg_of(css);
    ASSERT_NE(tg, nullptr);
    EXPECT_EQ(tg->bps[THROTL_READ][LIMIT_MAX], 1048576u);
    EXPECT_EQ(tg->iops[THROTL_WRITE][LIMIT_MAX], 120u);
    EXPECT_TRUE(tg->has_rules[THROTL_READ]);
    EXPECT_TRUE(tg->has_rules[THROTL_WRITE]);

    // A later line changes only the keys it names.
    EXPECT_GT(write(f, "8:16 wbps=2097152"), 0);
    EXPECT_EQ(f.read(), "8:16 rbps=1048576 wbps=2097152 riops=max wiops=120\n");

    // Every key back to max: the device drops out of the file and the group has no rules.
    EXPECT_GT(write(f, "8:16 rbps=max wbps=max wiops=max"), 0);
    EXPECT_EQ(f.read(), "");
    EXPECT_FALSE(tg->has_rules[THROTL_READ]);
    EXPECT_FALSE(tg->has_rules[THROTL_WRITE]);
    EXPECT_EQ(disk.lookup_refs(), 0);
}

TEST_F(ThrottleFiles, MalformedIoMaxLinesChangeNothing)
{
    cgroup_subsys_state* css = mkdir(root());
    host::cgroup_file f(css, "io.max");
    ASSERT_NE(f.cft, nullptr);
    ASSERT_GT(write(f, "8:16 riops=50"), 0);
    const std::string shown = "8:16 rbps=max wbps=max riops=50 wiops=max\n";
    ASSERT_EQ(f.read(), shown);

    struct bad_line {
        const char* text;
        ssize_t error;
    };
    const bad_line cases[] = {
        {"", -EINVAL},
        {"sda rbps=1", -EINVAL},
        {"8:16rbps=1", -EINVAL},       // no space after the device
        {"8:32 rbps=1", -ENODEV},      // no disk has the number
        {"8:16 rbps", -EINVAL},        // no value
        {"8:16 rbps=fast", -EINVAL},
        {"8:16 speed=1", -EINVAL},     // unknown key
        {"8:16 rbps=0", -ERANGE},
        // A bad token after a good one: the good one is not kept either.
        {"8:16 wbps=4096 riops=0", -ERANGE},
    };
    for (const bad_line& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(f, c.text), c.error);
        EXPECT_EQ(f.read(), shown);
    }
    EXPECT_EQ(disk.lookup_refs(), 0);
}

TEST_F(ThrottleFiles, AChildsLimitLeavesItsParentAndSiblingAlone)
{
    cgroup_subsys_state* parent = mkdir(root());
    cgroup_subsys_state* child = mkdir(parent);
    cgroup_subsys_state* sibling = mkdir(parent);
    host::cgroup_file f(child, "io.max");
    // Configuring the child makes the parent's record on the queue too.
    ASSERT_GT(write(f, "8:16 rbps=4096"), 0);
    ASSERT_NE(tg_of(parent), nullptr);
    EXPECT_EQ(tg_of(parent)->bps[THROTL_READ][LIMIT_MAX], THROTL_BPS_UNLIMITED);
    EXPECT_EQ(tg_of(child)->bps[THROTL_READ][LIMIT_MAX], 4096u);
    EXPECT_EQ(host::cgroup_file(parent, "io.max").read(), "");
    EXPECT_EQ(host::cgroup_file(sibling, "io.max").read(), "");
}

TEST_F(ThrottleFiles, TheFirstVersionHasOneFilePerDirectionAndUnit)
{
    host::io_hierarchy_scope legacy(false);
    cgroup_subsys_state* css = mkdir(root());
    EXPECT_EQ(host::cgroup_file(css, "io.max").cft, nullptr);
    struct file_case {
        const char* name;
        int rw;
        bool bytes;
    };
    const file_case files[] = {
        {"blkio.throttle.read_bps_device", THROTL_READ, true},
        {"blkio.throttle.write_bps_device", THROTL_WRITE, true},
        {"blkio.throttle.read_iops_device", THROTL_READ, false},
        {"blkio.throttle.write_iops_device", THROTL_WRITE, false},
    };
    for (const file_case& c : files) {
        SCOPED_TRACE(c.name);
        host::cgroup_file f(css, c.name);
        ASSERT_NE(f.cft, nullptr);
        EXPECT_EQ(write(f, "8:16 3000"), ssize_t(9));
        EXPECT_EQ(f.read(), "8:16 3000\n");
        throttle_group* tg = tg_of(css);
        ASSERT_NE(tg, nullptr);
        if (c.bytes)
            EXPECT_EQ(tg->bps[c.rw][LIMIT_MAX], 3000u);
        else
            EXPECT_EQ(tg->iops[c.rw][LIMIT_MAX], 3000u);
        EXPECT_EQ(write(f, "8:16 many"), -EINVAL);
        // 0 lifts the limit, and an unlimited file shows nothing.
        EXPECT_GT(write(f, "8:16 0"), 0);
        EXPECT_EQ(f.read(), "");
    }
    // The first version limits the root group too.
    host::cgroup_file rootf(root(), "blkio.throttle.read_bps_device");
    EXPECT_GT(write(rootf, "8:16 5000"), 0);
    EXPECT_EQ(rootf.read(), "8:16 5000\n");
    EXPECT_GT(write(rootf, "8:16 0"), 0);
}

}  // namespace
}  // namespace varnu::blkcg_test
