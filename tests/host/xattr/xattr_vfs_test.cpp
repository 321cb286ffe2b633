// The VFS side of extended attributes: which handler serves a name, who may read and change
// which namespace, what setting, getting, removing and listing do, and the in-memory lists
// that hold the values.
#include "attr_fs.h"

#include <host_cred.h>

#include <cstring>
#include <string>

#include <varnu/capability.h>
#include <varnu/errno.h>

using namespace varnu;
using attr_test::attr_fs;
using attr_test::mem_inode;
using attr_test::REG;
using attr_test::DIR;

namespace {


// Reads through the VFS, permission checks included. A failure and an empty value both come back
// as "", so a caller that must tell them apart passes `result`, which receives the length or the
// negative error.
std::string get(mem_inode* m, const char* name, int* result = nullptr)
{
    char buf[256];
    long n = vfs_getxattr(&m->d, name, buf, sizeof(buf));
    if (result)
        *result = int(n);
    return n >= 0 ? std::string(buf, size_t(n)) : std::string();
}

// A null `value` is passed on with length 0; otherwise strlen sets the length, so a value with a
// NUL inside cannot be written this way.
int set(mem_inode* m, const char* name, const char* value, int flags = 0)
{
    return vfs_setxattr(&m->d, name, value, value ? strlen(value) : 0, flags);
}

TEST(XattrHandlers, NamesGoToTheHandlerThatServesThem)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    struct {
        const char* name;
        int set_result;
    } cases[] = {
        {"user.colour", 0},
        {"user.", -EINVAL},                        // the bare prefix
        {"trusted.", -EINVAL},
        {"other.colour", -EOPNOTSUPP},             // no handler serves the prefix
        {"system.colour", -EOPNOTSUPP},            // only two exact system names are served
        {"system.posix_acl_accessX", -EOPNOTSUPP}, // longer than the exact name
        {"use", -EOPNOTSUPP},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set(m, c.name, "v"), c.set_result) << c.name;

    // The handler is given the name below its prefix, from which it can find the full one.
    EXPECT_EQ(get(m, "user.colour"), "v");
    // The list is searched by the full name, so finding it here shows that the handler stored
    // "user.colour" and not the "colour" it was given.
    char buf[8];
    EXPECT_EQ(get_simple_xattr(&m->xattrs, "user.colour", buf, sizeof(buf)), 1);
}

TEST(XattrHandlers, AnInodeWithoutAttributeSupportRefusesEverything)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    // The complement is an int after promotion, hence the cast back to the field's 16 bits.
    m->vfs.i_opflags &= u16(~INODE_OP_XATTR);
    EXPECT_EQ(set(m, "user.a", "v"), -EOPNOTSUPP);
    int r;
    get(m, "user.a", &r);
    EXPECT_EQ(r, -EOPNOTSUPP);
    EXPECT_EQ(vfs_removexattr(&m->d, "user.a"), -EOPNOTSUPP);
    EXPECT_EQ(vfs_listxattr(&m->d, nullptr, 0), 0) << "no names, and no error";

    // An inode that failed to load says so instead.
    mem_inode* bad = fs.make(REG);
    make_bad_inode(&bad->vfs);
    EXPECT_EQ(set(bad, "user.a", "v"), -EIO);
    get(bad, "user.a", &r);
    EXPECT_EQ(r, -EIO);
    EXPECT_EQ(vfs_removexattr(&bad->d, "user.a"), -EIO);
}

TEST(XattrSet, AnEmptyValueIsAValueNotARemoval)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    ASSERT_EQ(set(m, "user.a", "old"), 0);
    // At this level a null value of size 0 stores an empty value. The list function below it,
    // set_simple_xattr, takes a null value as a removal, so the two must not be mixed up.
    ASSERT_EQ(vfs_setxattr(&m->d, "user.a", nullptr, 0, 0), 0);
    // Starts at -1 so that the 0 checked below must have come from the call.
    int r = -1;
    EXPECT_EQ(get(m, "user.a", &r), "");
    EXPECT_EQ(r, 0);
}

TEST(XattrSet, CreateAndReplaceFlagsAreHonouredWithoutChangingTheValue)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    ASSERT_EQ(set(m, "user.a", "old", XATTR_CREATE), 0);
    EXPECT_EQ(set(m, "user.a", "new", XATTR_CREATE), -EEXIST);
    EXPECT_EQ(get(m, "user.a"), "old");
    EXPECT_EQ(set(m, "user.b", "new", XATTR_REPLACE), -ENODATA);
    int r;
    get(m, "user.b", &r);
    // The refused replacement must not have created the attribute; the empty string from `get`
    // alone would not prove it.
    EXPECT_EQ(r, -ENODATA);
    EXPECT_EQ(set(m, "user.a", "newer", XATTR_REPLACE), 0);
    EXPECT_EQ(get(m, "user.a"), "newer");
}

TEST(XattrGet, ReportsTheLengthWithoutABufferAndRefusesAShortOne)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    ASSERT_EQ(set(m, "user.a", "12345"), 0);
    EXPECT_EQ(vfs_getxattr(&m->d, "user.a", nullptr, 0), 5);
    // Four bytes for a value of five, filled beforehand so that a partial copy would show.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vfs_getxattr(&m->d, "user.a", buf, sizeof(buf)), -ERANGE);
    EXPECT_EQ(buf[0], 'x') << "nothing is copied when it does not fit";
}

TEST(XattrRemove, RemovesOnlyWhatIsThere)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    ASSERT_EQ(set(m, "user.a", "v"), 0);
    // A second attribute, to show that removal takes the named one and leaves its neighbour.
    ASSERT_EQ(set(m, "user.b", "w"), 0);
    EXPECT_EQ(vfs_removexattr(&m->d, "user.a"), 0);
    int r;
    get(m, "user.a", &r);
    EXPECT_EQ(r, -ENODATA);
    EXPECT_EQ(get(m, "user.b"), "w");
    EXPECT_EQ(vfs_removexattr(&m->d, "user.a"), -ENODATA);
}

// What a caller may do to which namespace, by inode kind and caller.
TEST(XattrPermission, NamespacesAndInodeStateDecideWhoMayReadAndWrite)
{
    attr_fs fs;
    mem_inode* file = fs.make(REG, 1000, 1000);
    mem_inode* link = fs.make(S_IFLNK | 0777);
    mem_inode* dev = fs.make(S_IFCHR | 0666);
    mem_inode* sticky = fs.make(S_IFDIR | S_ISVTX | 0777, 1000, 1000);
    // Both values are stored before the caller loses its privileges; afterwards the trusted one
    // could not be set.
    ASSERT_EQ(set(file, "trusted.t", "secret"), 0);
    ASSERT_EQ(set(sticky, "user.u", "v"), 0);

    host::cred_scope who;
    // 2000 owns neither `file` nor `sticky`, both of which belong to 1000.
    who.playing.fsuid = {2000};
    who.unprivileged();

    int r;
    EXPECT_EQ(get(file, "trusted.t", &r), "");
    EXPECT_EQ(r, -ENODATA) << "a trusted value is invisible without CAP_SYS_ADMIN";
    // Reading acts as if the name did not exist, while writing admits the refusal with -EPERM.
    EXPECT_EQ(set(file, "trusted.t", "x"), -EPERM);
    EXPECT_EQ(set(file, "security.label", "x"), -EPERM) << "other security names need CAP_SYS_ADMIN";

    // Their modes, 0777 and 0666, would let anyone write, so it is the kind of inode that refuses
    // `user.` names here.
    for (mem_inode* m : {link, dev}) {
        EXPECT_EQ(set(m, "user.u", "x"), -EPERM);
        get(m, "user.u", &r);
        EXPECT_EQ(r, -ENODATA);
    }
    EXPECT_EQ(set(sticky, "user.u", "x"), -EPERM) << "only the owner changes a sticky directory's";
    EXPECT_EQ(get(sticky, "user.u"), "v");
    // The same call that failed for 2000 passes for the owner, still without any capability.
    who.playing.fsuid = {1000};
    EXPECT_EQ(set(sticky, "user.u", "x"), 0);
}

TEST(XattrPermission, ImmutableAppendOnlyAndUnmappedInodesCannotBeChanged)
{
    attr_fs fs;
    struct {
        const char* what;
        u32 flags;
        u32 uid;
    } cases[] = {
        {"immutable", S_IMMUTABLE, 0},
        {"append-only", S_APPEND, 0},
        {"owner not mapped", 0, 0xffffffffu},
    };
    for (const auto& c : cases) {
        mem_inode* m = fs.make(REG);
        // Stored while the inode is still an ordinary one; the state under test is applied
        // afterwards, on a fresh inode per case.
        ASSERT_EQ(set(m, "user.a", "v"), 0);
        m->vfs.i_flags = c.flags;
        m->vfs.i_uid = {c.uid};
        EXPECT_EQ(set(m, "user.a", "w"), -EPERM) << c.what;
        // The caller has not been made unprivileged in this test, so the refusal comes from the
        // inode's state and holds for `trusted.` names too.
        EXPECT_EQ(set(m, "trusted.a", "w"), -EPERM) << c.what;
        EXPECT_EQ(vfs_removexattr(&m->d, "user.a"), -EPERM) << c.what;
        EXPECT_EQ(get(m, "user.a"), "v") << c.what << ": reading is still allowed";
    }
}

TEST(XattrSet, ASecurityNameClearsTheNoSecurityMark)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    // The mark says that the inode has no security attributes to look up. It may survive a `user.`
    // name, but would be false once a `security.` name is stored.
    m->vfs.i_flags = S_NOSEC;
    ASSERT_EQ(set(m, "user.a", "v"), 0);
    EXPECT_EQ(m->vfs.i_flags, S_NOSEC);
    ASSERT_EQ(set(m, "security.label", "v"), 0);
    EXPECT_EQ(m->vfs.i_flags, 0u);
}

// ---------------------------------------------------------------------------------------
// Listing

std::vector<std::string> names_of(const char* buf, long n)
{
    // Steps from NUL to NUL: for "user.bb" and "user.a", n is 15 and `at` takes 0, 8 and 15. A
    // negative n, an error from the listing, gives an empty vector. Names must be NUL-terminated
    // within n, as strlen knows no bound.
    std::vector<std::string> out;
    for (long at = 0; at < n; at += long(strlen(buf + at)) + 1)
        out.emplace_back(buf + at);
    return out;
}

TEST(XattrList, CountsTheRoomNeededAndRefusesABufferThatIsShort)
{
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    ASSERT_EQ(set(m, "user.a", "1"), 0);
    ASSERT_EQ(set(m, "user.bb", "2"), 0);
    // 6 + 7 characters and two NULs make 15, so the 14 bytes tried next are one short.
    long need = vfs_listxattr(&m->d, nullptr, 0);
    EXPECT_EQ(need, long(strlen("user.a") + strlen("user.bb") + 2));
    std::vector<char> buf(static_cast<size_t>(need));
    EXPECT_EQ(vfs_listxattr(&m->d, buf.data(), buf.size() - 1), -ERANGE);
    ASSERT_EQ(vfs_listxattr(&m->d, buf.data(), buf.size()), need);
    // Newest first: a new attribute goes to the head of the list.
    EXPECT_EQ(names_of(buf.data(), need), (std::vector<std::string>{"user.bb", "user.a"}));
}

TEST(XattrList, HidesTrustedNamesFromTheUnprivilegedAndShowsAclsFirst)
{
    attr_fs fs;
    mem_inode* dir = fs.make(DIR);
    ASSERT_EQ(set(dir, "trusted.t", "1"), 0);
    ASSERT_EQ(set(dir, "user.u", "2"), 0);
    posix_acl* acl = posix_acl_from_mode(0750, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(acl));
    set_cached_acl(&dir->vfs, ACL_TYPE_ACCESS, acl);
    set_cached_acl(&dir->vfs, ACL_TYPE_DEFAULT, acl);
    // Gives back the reference from the creation; the ACL lives on in the inode's cache, where the
    // listing finds it under both types.
    posix_acl_release(acl);

    char buf[256];
    long n = vfs_listxattr(&dir->d, buf, sizeof(buf));
    // After the ACL names come the stored ones, newest first, so `user.u` precedes the earlier
    // `trusted.t`.
    EXPECT_EQ(names_of(buf, n), (std::vector<std::string>{"system.posix_acl_access",
                                                          "system.posix_acl_default", "user.u",
                                                          "trusted.t"}));
    host::cred_scope who;
    who.unprivileged();
    n = vfs_listxattr(&dir->d, buf, sizeof(buf));
    EXPECT_EQ(names_of(buf, n), (std::vector<std::string>{"system.posix_acl_access",
                                                          "system.posix_acl_default", "user.u"}));
}

TEST(XattrList, TheGenericListShowsTheExactNamesTheirHandlersAllow)
{
    attr_fs with_acls;
    mem_inode* m = with_acls.make(REG);
    char buf[64];
    long n = generic_listxattr(&m->d, buf, sizeof(buf));
    // Nothing was stored on this inode: the names come from asking the handlers, not from the
    // inode's values. They need 24 + 25 = 49 bytes, so 48 are refused below.
    EXPECT_EQ(names_of(buf, n), (std::vector<std::string>{"system.posix_acl_access",
                                                          "system.posix_acl_default"}));
    EXPECT_EQ(generic_listxattr(&m->d, nullptr, 0), n);
    EXPECT_EQ(generic_listxattr(&m->d, buf, size_t(n) - 1), -ERANGE);

    attr_fs without(0);
    mem_inode* plain = without.make(REG);
    EXPECT_EQ(generic_listxattr(&plain->d, buf, sizeof(buf)), 0) << "the ACL handlers list nothing";
}

// ---------------------------------------------------------------------------------------
// The in-memory lists themselves

TEST(SimpleXattrs, ValuesAreCopiedAndFreedWithTheList)
{
    // The count of live allocations is compared at the end, which catches a leaked record, name or
    // replaced value.
    long before = host::alloc_live;
    simple_xattrs list;
    simple_xattrs_init(&list);
    char value[3] = {'a', 'b', 'c'};
    ASSERT_EQ(set_simple_xattr(&list, "user.a", value, sizeof(value), 0), 0);
    // Changes the caller's copy after the call; the list must still give "abc".
    value[0] = 'z';
    char out[3];
    ASSERT_EQ(get_simple_xattr(&list, "user.a", out, sizeof(out)), 3);
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
    ASSERT_EQ(set_simple_xattr(&list, "user.a", "xy", 2, 0), 0) << "a new value replaces the old";
    EXPECT_EQ(get_simple_xattr(&list, "user.a", nullptr, 0), 2);
    // A null value asks for removal, and there is nothing of that name to remove.
    EXPECT_EQ(set_simple_xattr(&list, "user.gone", nullptr, 0, 0), -ENODATA);
    free_simple_xattrs(&list);
    EXPECT_EQ(get_simple_xattr(&list, "user.a", nullptr, 0), -ENODATA) << "a freed list is empty";
    EXPECT_EQ(host::alloc_live, before);
}

TEST(SimpleXattrs, OutOfMemoryChangesNothing)
{
    long before = host::alloc_live;
    simple_xattrs list;
    simple_xattrs_init(&list);
    ASSERT_EQ(set_simple_xattr(&list, "user.a", "old", 3, 0), 0);
    // 0 fails the very next allocation, 1 lets one succeed first. In the second round the record
    // already exists and has to be freed again, which the final count checks.
    for (long fail_at : {0L, 1L}) {  // the record, then the name
        host::alloc_fail_after = fail_at;
        EXPECT_EQ(set_simple_xattr(&list, "user.a", "new", 3, 0), -ENOMEM);
        // Switched off at once, so that the failure cannot hit an allocation outside the call
        // under test.
        host::alloc_fail_after = -1;
        char out[3];
        ASSERT_EQ(get_simple_xattr(&list, "user.a", out, sizeof(out)), 3);
        EXPECT_EQ(memcmp(out, "old", 3), 0);
    }
    // Adding the record's own size to SIZE_MAX - 2 would wrap round to a small number, and a small
    // block would then stand for a huge value.
    EXPECT_EQ(alloc_simple_xattr("", SIZE_MAX - 2), nullptr) << "a size that wraps gets nothing";
    free_simple_xattrs(&list);
    EXPECT_EQ(host::alloc_live, before);
}

}  // namespace
