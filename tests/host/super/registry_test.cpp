// The file-system type registry: registration rules, lookup by exact name and by a name with
// a subtype, the module request for a missing type, and the two list texts (/proc/filesystems
// and the root-mount list) the registry formats itself.
#include <gtest/gtest.h>

#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include <host_kmod.h>

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kmod.h>
#include <varnu/string.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>

namespace varnu {
namespace {

// Each case registers its own records and takes every one back off the list, so the list is
// what it was (empty: nothing in this binary registers a type at start-up).
struct Registry : ::testing::Test {
    std::deque<fs_type> records;  // outlive the case, so that TearDown can take them off
    std::vector<fs_type*> registered;

    fs_type* make_type(const char* name, u32 flags = 0)
    {
        fs_type& t = records.emplace_back();
        t.name = name;
        t.fs_flags = flags;
        return &t;
    }

    int add(fs_type* t)
    {
        int err = register_filesystem(t);
        if (err == 0)
            registered.push_back(t);
        return err;
    }
    void TearDown() override
    {
        for (fs_type* t : registered)
            EXPECT_EQ(unregister_filesystem(t), 0);
    }

    static std::string proc_text()
    {
        char buf[4096];
        seq_file m = {buf, sizeof(buf), 0, 0};
        EXPECT_EQ(filesystems_proc_show(&m, nullptr), 0);
        EXPECT_FALSE(seq_has_overflowed(&m));
        return std::string(buf, m.count);
    }
};

TEST_F(Registry, RegistrationRefusesTheSameRecordOrNameTwiceAndLeavesTheListAlone)
{
    fs_type* a = make_type("alpha"), *b = make_type("beta", FS_REQUIRES_DEV), *twin = make_type("alpha");
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    std::string before = proc_text();

    EXPECT_EQ(register_filesystem(a), -EBUSY);  // its next is set: on the list
    EXPECT_EQ(register_filesystem(b), -EBUSY);  // the last one: found by name
    EXPECT_EQ(register_filesystem(twin), -EBUSY);
    EXPECT_EQ(twin->next, nullptr);
    EXPECT_EQ(proc_text(), before);

    fs_type* stranger = make_type("gamma");
    EXPECT_EQ(unregister_filesystem(stranger), -EINVAL);
}

TEST_F(Registry, ProcTextListsTypesInRegistrationOrderWithTheNodevColumn)
{
    fs_type* a = make_type("ramish"), *b = make_type("blockish", FS_REQUIRES_DEV), *c = make_type("last");
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    ASSERT_EQ(add(c), 0);
    EXPECT_EQ(proc_text(), "nodev\tramish\n\tblockish\nnodev\tlast\n");

    // Unlinking from the middle keeps the order of the rest; the record may register again,
    // and goes to the end.
    ASSERT_EQ(unregister_filesystem(b), 0);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(proc_text(), "nodev\tramish\nnodev\tlast\n");
    ASSERT_EQ(register_filesystem(b), 0);
    EXPECT_EQ(proc_text(), "nodev\tramish\nnodev\tlast\n\tblockish\n");

    char page[PAGE_SIZE];
    int len = get_filesystem_list(page);
    EXPECT_EQ(std::string(page, size_t(len)), proc_text());
}

TEST_F(Registry, LookupMatchesWholeNamesOnlyAndASubtypeOnlyWhereTheTypeHasThem)
{
    fs_type* plain = make_type("plain"), *sub = make_type("fuseish", FS_HAS_SUBTYPE), *longer = make_type("plainer");
    ASSERT_EQ(add(plain), 0);
    ASSERT_EQ(add(sub), 0);
    ASSERT_EQ(add(longer), 0);

    // With no loader configured a miss is final at once.
    char saved_path[sizeof(modprobe_path)];
    memcpy(saved_path, modprobe_path, sizeof(saved_path));
    modprobe_path[0] = 0;
    const struct {
        const char* name;
        fs_type* found;
    } cases[] = {
        {"plain", plain},
        {"plainer", longer},
        {"plai", nullptr},        // a registered name is no match for a prefix of it
        {"plainest", nullptr},    // nor the other way round
        {"fuseish.sshfs", sub},  // the part before the dot names the type
        {"fuseish", sub},
        {"plain.sub", nullptr},   // found, but the type takes no subtype
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_fs_type(c.name), c.found) << c.name;
    memcpy(modprobe_path, saved_path, sizeof(saved_path));
}

TEST_F(Registry, AMissingTypeIsRequestedAsAModuleNamedAfterThePartBeforeTheDot)
{
    int requests = host::module_requests;
    EXPECT_EQ(get_fs_type("nosuchfs.sub"), nullptr);
    EXPECT_EQ(host::module_requests - requests, 1);
    EXPECT_STREQ(host::last_module_request, "fs-nosuchfs");

    // A type that is there asks for nothing.
    fs_type* t = make_type("present");
    ASSERT_EQ(add(t), 0);
    requests = host::module_requests;
    EXPECT_EQ(get_fs_type("present"), t);
    EXPECT_EQ(host::module_requests, requests);
}

TEST_F(Registry, TheRootMountListStopsOnceAPageLessEightyBytesIsUsed)
{
    // 200 types of 24-byte lines ("nodev\t" + 17 characters + "\n"): the list stops at the
    // first line that starts at or after 4016 bytes.
    static char names[200][18];
    for (int i = 0; i < 200; i++) {
        snprintf(names[i], sizeof(names[i]), "type%013d", i);
        ASSERT_EQ(add(make_type(names[i])), 0);
    }
    char page[PAGE_SIZE];
    int len = get_filesystem_list(page);
    // Lines are 24 bytes: 167 of them fill 4008 bytes (< 4016), so the 168th is written too.
    EXPECT_EQ(len, 168 * 24);
    EXPECT_EQ(std::string(page + 167 * 24, 24), std::string("nodev\t") + names[167] + "\n");
}

}  // namespace
}  // namespace varnu
