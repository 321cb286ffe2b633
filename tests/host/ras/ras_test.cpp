// The RAS consumer count over a registered debugfs: each open handle of "ras/daemon_active"
// counts until it is closed, the file reads empty, and the start-up step fails cleanly when
// debugfs cannot make the directory.
#include "../debugfs/debugfs_fixture.h"

#include <host_hooks.h>

#include <varnu/completion.h>
#include <varnu/kobject.h>
#include <varnu/ras.h>

namespace varnu {
namespace {

struct ras_count : debugfs_fixture {
    void TearDown() override
    {
        close_all();
        ras_host_reset();
        debugfs_fixture::TearDown();
    }
    dentry* daemon_active()
    {
        dentry* d = debugfs_lookup("daemon_active", ras_host_dir());
        if (d)
            dput(d);  // the tree keeps it
        return d;
    }
};

TEST_F(ras_count, open_handles_are_counted_until_closed)
{
    ASSERT_EQ(ras_host_init(), 0);
    dentry* d = daemon_active();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d_inode(d)->i_mode & 0777, 0400u);
    EXPECT_EQ(ras_userspace_consumers(), 0);
    filp* first = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(first));
    filp* second = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_EQ(ras_userspace_consumers(), 2);
    // The show routine's positive result skips its record: nothing to read, at once.
    EXPECT_EQ(read(first), "");
    EXPECT_EQ(read(first, 512, 0), "");
    close(first);
    EXPECT_EQ(ras_userspace_consumers(), 1);
    close(second);
    EXPECT_EQ(ras_userspace_consumers(), 0);
}

TEST_F(ras_count, start_up_fails_without_a_directory)
{
    // A name already taken stands for a debugfs that cannot make the directory.
    dentry* taken = debugfs_create_file("ras", 0444, nullptr, nullptr, &debugfs_noop_fops);
    ASSERT_FALSE(IS_ERR_OR_NULL(taken));
    EXPECT_EQ(ras_host_init(), -ENOENT);
    EXPECT_EQ(ras_host_dir(), nullptr);
    EXPECT_EQ(ras_userspace_consumers(), 0);
    debugfs_remove(taken);
}

TEST(ras_option_word, is_taken_and_ignored)
{
    char word[] = "ras";
    EXPECT_EQ(ras_option(word), 1);
    EXPECT_STREQ(word, "ras");
}

// The release routine signals the completion that follows the kobject in its record.
TEST(dm_kobject, release_completes_the_holders_completion)
{
    struct holder {
        kobject kobj;
        completion done;
    } h = {};
    init_completion(&h.done);
    EXPECT_FALSE(completion_done(&h.done));
    dm_kobject_release(&h.kobj);
    EXPECT_TRUE(completion_done(&h.done));
}

}  // namespace
}  // namespace varnu
