// Start-up: the boot options that size the dentry and inode hashes, and the early tables
// built from them.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/super.h>

#include "../../../mm/internal.h"

namespace varnu {
namespace {

// The tables the other cases run on are put back afterwards: the early ones come from boot
// memory and stay allocated for the rest of the binary.
struct StartUp : ::testing::Test {
    hlist_head* dentry_table = dentry_hash_table;
    unsigned dentry_shift = dentry_hash_shift;
    hlist_head* inode_table = inode_hashtable;
    unsigned inode_shift = inode_hash_shift;
    unsigned inode_mask = inode_hash_mask;
    unsigned long pages = all_pages_count;
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        // A 64 MiB machine: the memory the allocator caps table sizes by.
        all_pages_count = 16384;
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        char zero[] = "0";
        (void)dhash_entries_option(zero);
        (void)ihash_entries_option(zero);
        dentry_hash_table = dentry_table;
        dentry_hash_shift = dentry_shift;
        inode_hashtable = inode_table;
        inode_hash_shift = inode_shift;
        inode_hash_mask = inode_mask;
        all_pages_count = pages;
    }
};

TEST_F(StartUp, HashOptionsGiveTheBucketCountsInAnyBase)
{
    char inodes[] = "0x1000", dentries[] = "8192", empty[] = "";
    EXPECT_EQ(ihash_entries_option(inodes), 1);
    EXPECT_EQ(dhash_entries_option(dentries), 1);
    // An option without a value is not taken and leaves the count as it was.
    EXPECT_EQ(ihash_entries_option(empty), 0);
    EXPECT_EQ(dhash_entries_option(nullptr), 0);

    vfs_caches_init_early();
    EXPECT_EQ(inode_hash_shift, 12u);
    EXPECT_EQ(inode_hash_mask, 4095u);
    // The dentry code takes its bucket from the top bits of the hash.
    EXPECT_EQ(dentry_hash_shift, 32u - 13);
    EXPECT_NE(log.find("Inode-cache hash table entries: 4096 "), std::string::npos) << log;
    EXPECT_NE(log.find("Dentry cache hash table entries: 8192 "), std::string::npos) << log;
    for (unsigned i = 0; i < 4096; i++)
        ASSERT_EQ(inode_hashtable[i].first, nullptr);
}

}  // namespace
}  // namespace varnu
