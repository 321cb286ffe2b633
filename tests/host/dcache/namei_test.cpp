// Name records from user and kernel memory (inline and long names, limits, faults, empty
// names) and the permission checks of inodes: mode bits by owner, group and others, the
// capability overrides, and the write refusals of read-only, immutable and unmapped inodes.
#include "dcache_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu::dcache_test {
namespace {

using names = dcache_fixture;

TEST_F(names, kernel_names_fit_up_to_4095_bytes_and_longer_ones_are_refused)
{
    // 4095 bytes and the terminator make 4096, the largest name accepted; one byte more is refused
    // below.
    for (size_t len : {size_t(1), size_t(4000), size_t(4079), size_t(4080), size_t(4095)}) {
        std::string s(len, 'k');
        filename* f = getname_from_kernel(s.c_str());
        ASSERT_FALSE(IS_ERR(f)) << len;
        EXPECT_EQ(std::string(f->name), s);
        // A name from the kernel has no user address to remember; one from user memory keeps it,
        // as the next test checks.
        EXPECT_EQ(f->uptr, nullptr);
        EXPECT_EQ(f->refcnt, 1);
        put_filename(f);
    }
    std::string too_long(4096, 'k');
    EXPECT_EQ(PTR_ERR(getname_from_kernel(too_long.c_str())), -ENAMETOOLONG);
}

TEST_F(names, user_names_are_copied_whole_or_refused_with_the_error_of_the_copy)
{
    struct user_case {
        size_t len;
        long want;  // 0: copied
    };
    // 4095 and 4096 lie on the two sides of the limit, and the copy must not cut a longer name
    // short.
    for (user_case c : {user_case{5, 0}, {4079, 0}, {4080, 0}, {4095, 0}, {4096, -ENAMETOOLONG},
                        {5000, -ENAMETOOLONG}}) {
        std::string s(c.len, 'u');
        filename* f = getname_user(s.c_str());
        if (c.want) {
            EXPECT_EQ(PTR_ERR(f), c.want) << c.len;
            continue;
        }
        ASSERT_FALSE(IS_ERR(f)) << c.len;
        EXPECT_EQ(std::string(f->name), s);
        EXPECT_EQ(f->uptr, s.c_str());
        put_filename(f);
    }
}

TEST_F(names, a_fault_in_the_middle_of_a_user_name_gives_efault_and_keeps_nothing)
{
    // The bad byte is the first, an early one, or one near the end of a 4090-byte name, when most
    // of it has been read and what was allocated has to be given back.
    for (size_t fault_at : {size_t(0), size_t(10), size_t(4085)}) {
        std::string s(4090, 'f');
        host::user_unreadable = s.c_str() + fault_at;
        host::user_unreadable_len = 1;
        EXPECT_EQ(PTR_ERR(getname_user(s.c_str())), -EFAULT) << fault_at;
        // Cleared in each round because the pointer refers to s, which is destroyed at the end of
        // the round.
        host::user_unreadable = nullptr;
        host::user_unreadable_len = 0;
    }
}

TEST_F(names, an_empty_user_name_is_refused_unless_the_walk_allows_it)
{
    int empty = 0;
    EXPECT_EQ(PTR_ERR(getname_user_flags("", 0, &empty)), -ENOENT);
    // The flag is set even when the name is refused, so the caller can tell an empty name from
    // other failures.
    EXPECT_EQ(empty, 1);
    empty = 0;
    filename* f = getname_user_flags("", WALK_EMPTY, &empty);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(empty, 1);
    EXPECT_STREQ(f->name, "");
    put_filename(f);
}

TEST_F(names, a_name_record_lives_until_its_last_reference)
{
    filename* f = getname_from_kernel("/etc");
    ASSERT_FALSE(IS_ERR(f));
    // A second holder, added by hand: the first put takes the count from 2 to 1 and the second
    // frees the record.
    f->refcnt++;
    put_filename(f);
    EXPECT_STREQ(f->name, "/etc") << "still held";
    put_filename(f);  // the fixture checks that it was freed
}

TEST_F(names, a_name_record_without_memory_is_enomem)
{
    // The failure lasts until the value is changed, so both calls below meet it.
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(getname_from_kernel("/x")), -ENOMEM);
    EXPECT_EQ(PTR_ERR(getname_user("/x")), -ENOMEM);
    // A name this long needs a second allocation, so the failure comes when the first one has
    // already succeeded and must be undone.
    std::string long_name(4090, 'l');
    host::alloc_fail_after = 1;  // the object, then not the separate header
    EXPECT_EQ(PTR_ERR(getname_user(long_name.c_str())), -ENOMEM);
    host::alloc_fail_after = -1;
}

using permission = dcache_fixture;

// In the cases below fsuid 1000 is the owner and 2000 is not, and fsgid 100 is in the group and 1
// is not.
constexpr kuid_t OWNER = {1000};
constexpr kgid_t GROUP = {100};

struct perm_case {
    const char* what;
    u16 mode;
    u32 fsuid;
    u32 fsgid;
    int caps;   // -1: none; else one capability the caller keeps
    int mask;
    int want;
};

TEST_F(permission, mode_bits_and_capability_overrides_decide_access)
{
    // The first class that matches decides alone. With mode 0007 the owner is refused, though
    // others would get everything. A capability is asked after the bits have failed, and for
    // executing a regular file even the override needs one execute bit: 0666 is refused and 0100
    // passes.
    const perm_case cases[] = {
        {"owner reads with the owner bits", S_IFREG | 0400, 1000, 1, -1, PERM_READ, 0},
        {"owner bits win over others", S_IFREG | 0007, 1000, 1, -1, PERM_READ, -EACCES},
        {"group member writes with the group bits", S_IFREG | 0020, 2000, 100, -1, PERM_WRITE, 0},
        {"others read with the other bits", S_IFREG | 0004, 2000, 1, -1, PERM_READ, 0},
        {"others without bits", S_IFREG | 0770, 2000, 1, -1, PERM_READ, -EACCES},
        {"all wanted bits are needed", S_IFREG | 0004, 2000, 1, -1, PERM_READ | PERM_WRITE,
         -EACCES},
        {"the override writes mode 0", S_IFREG | 0000, 2000, 1, CAP_DAC_OVERRIDE, PERM_WRITE, 0},
        {"nobody executes without an execute bit", S_IFREG | 0666, 2000, 1, CAP_DAC_OVERRIDE,
         PERM_EXEC, -EACCES},
        {"the override executes with any execute bit", S_IFREG | 0100, 2000, 1,
         CAP_DAC_OVERRIDE, PERM_EXEC, 0},
        {"read-search reads any file", S_IFREG | 0000, 2000, 1, CAP_DAC_READ_SEARCH, PERM_READ,
         0},
        {"read-search does not write", S_IFREG | 0000, 2000, 1, CAP_DAC_READ_SEARCH, PERM_WRITE,
         -EACCES},
        {"read-search searches a directory", S_IFDIR | 0000, 2000, 1, CAP_DAC_READ_SEARCH,
         PERM_EXEC, 0},
        {"the override searches a directory", S_IFDIR | 0000, 2000, 1, CAP_DAC_OVERRIDE,
         PERM_EXEC | PERM_WRITE, 0},
    };
    for (const perm_case& c : cases) {
        // Made anew in each round, so that a capability raised for one case does not carry over to
        // the next.
        host::cred_scope creds;
        // Capabilities are cleared before one is raised; the other way round would lose it.
        creds.unprivileged();
        if (c.caps >= 0)
            cap_raise(creds.playing.cap_effective, c.caps);
        creds.playing.fsuid = {c.fsuid};
        creds.playing.fsgid = {c.fsgid};
        inode* i = new_test_inode(c.mode);
        i->i_uid = OWNER;
        i->i_gid = GROUP;
        // The inode has no permission hook, so the full check must agree with the plain mode
        // check.
        EXPECT_EQ(inode_permission(i, c.mask), c.want) << c.what;
        EXPECT_EQ(generic_permission(i, c.mask), c.want) << c.what;
        // No dentry owns this inode, so its count is set to 0 directly to leave no reference at
        // the end.
        atomic_set(&i->i_count, 0);
    }
}

TEST_F(permission, writes_are_refused_on_read_only_immutable_and_unmapped_inodes)
{
    // With every capability the mode bits cannot be the reason, so each refusal comes from the
    // state of the superblock or inode.
    host::cred_scope creds;  // root with every capability
    struct write_case {
        const char* what;
        u16 mode;
        bool read_only;
        bool immutable;
        bool unmapped;
        int want;
    };
    // A device node passes on a read-only superblock because writing to it does not change the
    // file system. The unmapped owner is refused although mode 0666 lets everyone write.
    for (write_case c : {write_case{"regular file, read-only", S_IFREG | 0644, true, false,
                                    false, -EROFS},
                         {"directory, read-only", S_IFDIR | 0755, true, false, false, -EROFS},
                         {"symbolic link, read-only", S_IFLNK | 0777, true, false, false, -EROFS},
                         {"device node, read-only", S_IFCHR | 0666, true, false, false, 0},
                         {"immutable", S_IFREG | 0644, false, true, false, -EPERM},
                         {"unmapped owner", S_IFREG | 0666, false, false, true, -EACCES},
                         {"plain", S_IFREG | 0644, false, false, false, 0}}) {
        sb.s_flags = c.read_only ? SB_RDONLY : 0;
        inode* i = new_test_inode(c.mode);
        if (c.immutable)
            i->i_flags |= S_IMMUTABLE;
        if (c.unmapped)
            i->i_uid = INVALID_UID;
        EXPECT_EQ(inode_permission(i, PERM_WRITE), c.want) << c.what;
        EXPECT_EQ(inode_permission(i, PERM_READ), 0) << c.what << ": reading stays allowed";
        atomic_set(&i->i_count, 0);
    }
    sb.s_flags = 0;
}

TEST_F(permission, the_file_system_check_replaces_the_mode_check)
{
    // It refuses writing to a caller with every capability, which shows that the hook decides and
    // not the mode check.
    static const inode_operations own_check = {
        .permission = [](inode*, int mask) { return mask & PERM_WRITE ? -EPERM : 0; },
    };
    host::cred_scope creds;
    inode* i = new_test_inode(S_IFREG | 0000);
    i->i_op = &own_check;
    EXPECT_EQ(inode_permission(i, PERM_WRITE), -EPERM);
    EXPECT_EQ(inode_permission(i, PERM_READ), 0);
    EXPECT_FALSE(i->i_opflags & INODE_OP_DEFAULT_PERM);
    // The hook is tried first and removed afterwards: the flag set by the next check stays on the
    // inode, so the order cannot be turned round.
    i->i_op = nullptr;
    EXPECT_EQ(inode_permission(i, PERM_READ), 0);
    EXPECT_TRUE(i->i_opflags & INODE_OP_DEFAULT_PERM) << "remembered for the next check";
    atomic_set(&i->i_count, 0);
}

TEST_F(permission, a_sticky_directory_protects_entries_of_other_owners)
{
    host::cred_scope creds;
    creds.unprivileged();
    creds.playing.fsuid = OWNER;
    inode* dir = new_test_inode(S_IFDIR | 01777);
    inode* mine = new_test_inode(S_IFREG | 0644);
    inode* theirs = new_test_inode(S_IFREG | 0644);
    mine->i_uid = OWNER;
    theirs->i_uid = {2000};
    // True means that removal must be refused, false that the sticky bit is no obstacle.
    EXPECT_FALSE(__check_sticky(dir, mine));
    EXPECT_TRUE(__check_sticky(dir, theirs));
    dir->i_uid = OWNER;
    EXPECT_FALSE(__check_sticky(dir, theirs)) << "the directory's owner removes anything";
    // Ownership is taken away again, so that CAP_FOWNER alone can explain the next result.
    dir->i_uid = GLOBAL_ROOT_UID;
    cap_raise(creds.playing.cap_effective, CAP_FOWNER);
    EXPECT_FALSE(__check_sticky(dir, theirs));
    for (inode* i : {dir, mine, theirs})
        atomic_set(&i->i_count, 0);
}

}  // namespace
}  // namespace varnu::dcache_test

namespace varnu::dcache_test {
namespace {

// A directory whose lookup finds "here" (a new inode) and nothing else (a negative entry),
// counting its calls.
struct one_component : dcache_fixture {
    // The lookup hook is a static function, so it finds the test, and its inode maker, through
    // this pointer.
    static inline one_component* self;
    static inline int lookups;
    static dentry* lookup(inode* dir, dentry* d, unsigned)
    {
        lookups++;
        // The dentry passed in is hashed with or without an inode, and the null returned tells the
        // caller to use that same dentry. Hashing the miss is what lets it be found in the cache
        // later.
        d_add(d, dname(d) == "here" ? self->new_test_inode(S_IFREG | 0644) : nullptr);
        return nullptr;
    }
    static constexpr inode_operations dir_ops = {.lookup = lookup};

    dentry* root = nullptr;
    void SetUp() override
    {
        dcache_fixture::SetUp();
        self = this;
        lookups = 0;
        inode* dir = new_test_inode(S_IFDIR | 0755);
        // Set before d_make_root, which works out the dentry's type from the inode; a directory
        // without a lookup hook gets another type.
        dir->i_op = &dir_ops;
        // The lookups lock the directory through this semaphore, so it must be ready before the
        // first test body runs.
        init_rwsem(&dir->i_rwsem);
        root = d_make_root(dir);
    }
    void TearDown() override
    {
        // Cached children each hold root, so they go first; otherwise dput(root) would not free it
        // before the fixture's own TearDown.
        shrink_dcache_sb(&sb);
        dput(root);
        dcache_fixture::TearDown();
    }
};

TEST_F(one_component, names_that_are_not_one_component_are_refused)
{
    host::cred_scope creds;
    // lookup_one_len expects its caller to hold the directory's lock.
    inode_lock(root->d_inode);
    // The last name is built with its length because it has a zero byte inside, so the check must
    // go by the length passed and not by the terminator.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."),
                            std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(PTR_ERR(lookup_one_len(bad.data(), root, int(bad.size()))), -EACCES)
            << bad;
    }
    // The names are refused before the directory is asked.
    EXPECT_EQ(lookups, 0);
    inode_unlock(root->d_inode);
}

TEST_F(one_component, a_lookup_asks_the_directory_once_and_then_the_cache)
{
    host::cred_scope creds;
    inode_lock(root->d_inode);
    dentry* here = lookup_one_len("here", root, 4);
    ASSERT_FALSE(IS_ERR(here));
    EXPECT_NE(here->d_inode, nullptr);
    dentry* again = lookup_one_len("here", root, 4);
    EXPECT_EQ(again, here);
    // The second call was answered from the cache and merely added a reference.
    EXPECT_EQ(lookups, 1);
    dentry* missing = lookup_one_len("gone", root, 4);
    ASSERT_FALSE(IS_ERR(missing));
    EXPECT_TRUE(d_is_negative(missing));
    // This variant looks in the cache alone. A known miss gives the negative dentry with a new
    // reference, and a name never asked for gives null without a call to the directory.
    EXPECT_EQ(try_lookup_one_len("gone", root, 4), missing) << "the miss is cached";
    EXPECT_EQ(try_lookup_one_len("else", root, 4), nullptr);
    EXPECT_EQ(lookups, 2);
    inode_unlock(root->d_inode);

    // Called after the unlock because this variant takes the directory's lock itself when it has
    // to ask.
    dentry* unlocked = lookup_one_len_unlocked("here", root, 4);
    EXPECT_EQ(unlocked, here);
    dentry* fresh = lookup_one_len_unlocked("new", root, 3);
    ASSERT_FALSE(IS_ERR(fresh));
    EXPECT_EQ(lookups, 3);
    // One dput for each reference taken: three on here under its three names, two on missing (the
    // lookup and the cache probe) and one on fresh.
    for (dentry* d : {here, again, missing, missing, unlocked, fresh})
        dput(d);
}

TEST_F(one_component, lookups_need_search_permission_and_a_live_directory)
{
    host::cred_scope creds;
    creds.unprivileged();
    creds.playing.fsuid = {1000};
    // The caller with uid 1000 falls under the bits for others, which are 0, so the search is
    // refused.
    root->d_inode->i_mode = S_IFDIR | 0700;  // root's only
    EXPECT_EQ(PTR_ERR(lookup_one_len_unlocked("here", root, 4)), -EACCES);
    root->d_inode->i_mode = S_IFDIR | 0755;
    // Searching is allowed again by mode 0755, so the error comes from the dead mark alone.
    root->d_inode->i_flags |= S_DEAD;
    EXPECT_EQ(PTR_ERR(lookup_one_len_unlocked("here", root, 4)), -ENOENT);
    root->d_inode->i_flags &= ~S_DEAD;
    EXPECT_EQ(lookups, 0);
}

TEST_F(one_component, a_stale_cached_entry_is_looked_up_again)
{
    // The first check sees d_time 0 and answers valid, leaving 1; later checks see a nonzero value
    // and answer stale.
    static const dentry_operations stale_after_first = {
        .check_valid = [](dentry* d, unsigned) { return d->d_time++ ? 0 : 1; },
    };
    host::cred_scope creds;
    // Set before the lookup so that the new dentry gets this table when it is allocated.
    sb.s_d_op = &stale_after_first;
    // This comes from the directory and does not use up the one valid answer, which goes to the
    // next call.
    dentry* first = lookup_one_len_unlocked("here", root, 4);
    ASSERT_FALSE(IS_ERR(first));
    dentry* valid = lookup_one_len_unlocked("here", root, 4);
    EXPECT_EQ(valid, first) << "the first check passes";
    dput(valid);
    dentry* second = lookup_one_len_unlocked("here", root, 4);
    ASSERT_FALSE(IS_ERR(second));
    // The stale dentry is unhashed but not freed, since the test still holds it, and the directory
    // is asked a second time for a new one.
    EXPECT_NE(second, first);
    EXPECT_TRUE(d_unhashed(first));
    EXPECT_EQ(lookups, 2);
    dput(first);
    dput(second);
    sb.s_d_op = nullptr;
}

}  // namespace
}  // namespace varnu::dcache_test
