// The rdma controller through its files and the driver calls: limits per device and kind,
// charges that climb the hierarchy and are undone where a limit stops them, and the files'
// lines with and without a pool.
#include "cgroup_fixture.h"

#include <varnu/cgroup_rdma.h>

namespace varnu::cgroup_test {
namespace {

// Builds a two-level tree, root to a to b, with rdma enabled at each step, so that a charge made
// from b has a parent to climb through. A charge goes to the group of the current task, which is
// why the tests first move the task by writing to cgroup.procs. charge() records each success in
// `charged`, and TearDown gives those back while dev0 is still registered, then unregisters the
// devices and lets the base fixture finish.
struct rdma_cgroup_test : cgroup_fixture {
    rdmacg_device dev0{};
    rdmacg_device dev1{};
    cgroup* a = nullptr;
    cgroup* b = nullptr;
    // Holds the group that rdmacg_try_charge handed back, not the task's present group: the
    // uncharge must name the group that was charged even if the task has moved since.
    std::vector<std::pair<rdma_cgroup*, int>> charged;

    void SetUp() override
    {
        cgroup_fixture::SetUp();
        dev0.name = "mlx0";
        dev1.name = "mlx1";
        ASSERT_EQ(rdmacg_register_device(&dev0), 0);
        ASSERT_EQ(rdmacg_register_device(&dev1), 0);
        // Each parent has to enable the controller before its child is made use of: root's write
        // gives a its rdma files, and a's write below does the same for b.
        ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+rdma"), 0);
        a = mkdir(root(), "a");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+rdma"), 0);
        b = mkdir(a, "b");
        ASSERT_NE(b, nullptr);
    }

    void TearDown() override
    {
        for (auto [cg, index] : charged)
            rdmacg_uncharge(cg, &dev0, index);
        charged.clear();
        rdmacg_unregister_device(&dev0);
        rdmacg_unregister_device(&dev1);
        cgroup_fixture::TearDown();
    }

    // One object of `index` on dev0 for the current task; the charge is kept for the end.
    int charge(int index)
    {
        rdma_cgroup* cg = nullptr;
        // A refused charge is not recorded, so TearDown returns exactly what was taken.
        int err = rdmacg_try_charge(&cg, &dev0, index);
        if (!err)
            charged.push_back({cg, index});
        return err;
    }
};

TEST_F(rdma_cgroup_test, files_without_pools_show_max_and_nothing_used)
{
    // Each registered device has a line, and each pair ends in a space, the last one included.
    EXPECT_EQ(read_file(b, "rdma.max"), "mlx0 hca_handle=max hca_object=max \nmlx1 hca_handle=max hca_object=max \n");
    EXPECT_EQ(read_file(b, "rdma.current"), "mlx0 hca_handle=0 hca_object=0 \nmlx1 hca_handle=0 hca_object=0 \n");
    EXPECT_FALSE(has_file(root(), "rdma.max"));
    // With no device registered the files still open and read as empty text, not as an error.
    rdmacg_unregister_device(&dev0);
    rdmacg_unregister_device(&dev1);
    EXPECT_EQ(read_file(b, "rdma.max"), "");
    EXPECT_EQ(read_file(b, "rdma.current"), "");
    // Registered again because TearDown unregisters both devices.
    ASSERT_EQ(rdmacg_register_device(&dev0), 0);
    ASSERT_EQ(rdmacg_register_device(&dev1), 0);
}

TEST_F(rdma_cgroup_test, limit_writes_parse_as_documented)
{
    // The rows run in order on one group, so each starts from the limits the row before left. Row
    // two sets 3 and 7, and row three returns only hca_object to max and keeps the 3. A refused
    // row repeats the previous line: "hca_handle=1 hca_other=1" still shows 5, so a valid pair is
    // not applied when a later one fails. An empty value or a prefix of "max" counts as max, but
    // "mx" does not.
    struct {
        const char* text;
        int err;
        const char* max;  // a's line for mlx0 afterwards
    } cases[] = {
        {"mlx0 hca_handle=2", 0, "mlx0 hca_handle=2 hca_object=max "},
        {"mlx0 hca_object=7 hca_handle=3", 0, "mlx0 hca_handle=3 hca_object=7 "},
        {"mlx0 hca_object=m", 0, "mlx0 hca_handle=3 hca_object=max "},
        {"mlx0 hca_handle=", 0, "mlx0 hca_handle=max hca_object=max "},
        {"  mlx0   hca_handle=5  \n", 0, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_handle=-1", -EINVAL, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_handle=mx", -EINVAL, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_handle", -EINVAL, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_nothing=1", -EINVAL, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_handle=1 hca_other=1", -EINVAL, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx9 hca_handle=1", -ENODEV, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx hca_handle=1", -ENODEV, "mlx0 hca_handle=5 hca_object=max "},
        {"mlx0 hca_handle=max", 0, "mlx0 hca_handle=max hca_object=max "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_file(a, "rdma.max", c.text), c.err) << c.text;
        std::string text = read_file(a, "rdma.max");
        // Only the first line, mlx0's, is compared; text without a newline is compared whole.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.max) << c.text;
    }
    // Nothing of it reached the other device or the child.
    EXPECT_EQ(read_file(a, "rdma.max"), "mlx0 hca_handle=max hca_object=max \nmlx1 hca_handle=max hca_object=max \n");
    EXPECT_EQ(read_file(b, "rdma.max"), "mlx0 hca_handle=max hca_object=max \nmlx1 hca_handle=max hca_object=max \n");
}

TEST_F(rdma_cgroup_test, charges_climb_and_stop_at_a_limit)
{
    ASSERT_EQ(write_file(b, "rdma.max", "mlx0 hca_handle=2"), 0);
    // "0" stands for the writing task itself, so the charges below start at b.
    ASSERT_EQ(write_file(b, "cgroup.procs", "0"), 0);
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_HANDLE), 0);
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_HANDLE), 0);
    // The third handle would exceed b's limit of 2; the object charge after it passes because each
    // kind has its own limit.
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_HANDLE), -EAGAIN);
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_OBJECT), 0);
    EXPECT_EQ(read_file(b, "rdma.current"), "mlx0 hca_handle=2 hca_object=1 \nmlx1 hca_handle=0 hca_object=0 \n");
    // The parent counts its descendants' charges.
    EXPECT_EQ(read_file(a, "rdma.current"), "mlx0 hca_handle=2 hca_object=1 \nmlx1 hca_handle=0 hca_object=0 \n");
    // Unknown kinds: refused to charge, ignored on uncharge.
    rdma_cgroup* none = nullptr;
    // RDMACG_RESOURCE_MAX is the bound of the kinds, not a kind, and the refusal leaves `none` as
    // it was.
    EXPECT_EQ(rdmacg_try_charge(&none, &dev0, RDMACG_RESOURCE_MAX), -EINVAL);
    EXPECT_EQ(none, nullptr);
    rdmacg_uncharge(charged.front().first, &dev0, RDMACG_RESOURCE_MAX);
    EXPECT_EQ(read_file(b, "rdma.current"), "mlx0 hca_handle=2 hca_object=1 \nmlx1 hca_handle=0 hca_object=0 \n");
    // Back to nothing: every pool goes, the child's limit stays.
    for (auto [cg, index] : charged)
        rdmacg_uncharge(cg, &dev0, index);
    // Emptied so that TearDown does not give the same charges back a second time.
    charged.clear();
    EXPECT_EQ(read_file(a, "rdma.current"), "mlx0 hca_handle=0 hca_object=0 \nmlx1 hca_handle=0 hca_object=0 \n");
    EXPECT_EQ(read_file(b, "rdma.max"), "mlx0 hca_handle=2 hca_object=max \nmlx1 hca_handle=max hca_object=max \n");
}

TEST_F(rdma_cgroup_test, a_parent_limit_undoes_the_child_charge)
{
    // The limit is on a alone, so the second object has room in b and is stopped one level up. b
    // must then read 1, not 2, or the refused charge would have left a trace in the child.
    ASSERT_EQ(write_file(a, "rdma.max", "mlx0 hca_object=1"), 0);
    ASSERT_EQ(write_file(b, "cgroup.procs", "0"), 0);
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_OBJECT), 0);
    EXPECT_EQ(charge(RDMACG_RESOURCE_HCA_OBJECT), -EAGAIN);
    EXPECT_EQ(read_file(b, "rdma.current"), "mlx0 hca_handle=0 hca_object=1 \nmlx1 hca_handle=0 hca_object=0 \n");
    EXPECT_EQ(read_file(a, "rdma.current"), "mlx0 hca_handle=0 hca_object=1 \nmlx1 hca_handle=0 hca_object=0 \n");
}

TEST_F(rdma_cgroup_test, a_removed_group_drops_its_limits_but_keeps_its_charges)
{
    cgroup* c = mkdir(a, "c");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(write_file(c, "rdma.max", "mlx0 hca_handle=1"), 0);
    ASSERT_EQ(write_file(c, "cgroup.procs", "0"), 0);
    ASSERT_EQ(charge(RDMACG_RESOURCE_HCA_HANDLE), 0);
    // The task leaves c so that the group is empty and can be removed; the charge does not move
    // with it.
    ASSERT_EQ(write_file(root(), "cgroup.procs", "0"), 0);
    EXPECT_EQ(rmdir(c), 0);
    settle();
    // The charge still counts in the parent until the driver gives it back.
    EXPECT_EQ(read_file(a, "rdma.current"), "mlx0 hca_handle=1 hca_object=0 \nmlx1 hca_handle=0 hca_object=0 \n");
    // The recorded group is c's, already removed, so its record has to outlive the rmdir for this
    // uncharge to reach a.
    for (auto [cg, index] : charged)
        rdmacg_uncharge(cg, &dev0, index);
    charged.clear();
    settle();
    EXPECT_EQ(read_file(a, "rdma.current"), "mlx0 hca_handle=0 hca_object=0 \nmlx1 hca_handle=0 hca_object=0 \n");
}

}  // namespace
}  // namespace varnu::cgroup_test
