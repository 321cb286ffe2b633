// POSIX ACLs: the rules over the entries (validation, mode equivalence, the permission walk,
// chmod and creation masking), the inode cache, the stored attribute format, and the two
// attribute handlers over an in-memory file system.
#include "attr_fs.h"

#include <host_cred.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/sched.h>

using namespace varnu;
using attr_test::attr_fs;
using attr_test::mem_inode;
using attr_test::REG;

namespace {

// Marks an id as undefined. It is the default for entries that carry no id, and it is the id the
// validity, parsing and mapping tests use for a user or group that has no mapping.
constexpr u32 NONE = 0xffffffffu;

// Tag and permission are plain ints so that a table can also spell out entries no correct ACL
// holds, such as tag 0x40 or permission 8. Leaving the id out gives NONE.
struct entry {
    int tag;
    int perm;
    u32 id = NONE;
};

// A fresh ACL with the given entries (the caller releases it).
posix_acl* make_acl(std::initializer_list<entry> entries)
{
    // The list is allocated for exactly as many entries as are passed, so the loop below fills
    // every slot. The caller starts with one reference, which the refcount checks further down
    // count as "ours".
    posix_acl* acl = posix_acl_alloc(int(entries.size()), GFP_KERNEL);
    EXPECT_NE(acl, nullptr);
    int i = 0;
    for (const entry& e : entries) {
        posix_acl_entry& pa = acl->a_entries[i++];
        pa.e_tag = s16(e.tag);
        pa.e_perm = u16(e.perm);
        // The id goes into the field that matches the tag. Entries without an id of their own take
        // the other branch and get NONE in e_uid.
        if (e.tag == ACL_GROUP)
            pa.e_gid = {e.id};
        else
            pa.e_uid = {e.id};
    }
    return acl;
}

// The stored form of the given entries.
std::vector<u8> xattr_value(std::initializer_list<entry> entries, u32 version = 2)
{
    // Layout: a 4-byte version, then 8 bytes per entry (tag 2, permission 2, id 4), so n entries
    // take 4 + 8n bytes. An empty list still yields the 4-byte header, which the handler tests use
    // to remove an ACL.
    std::vector<u8> v;
    // Bytes are pushed low one first by shifting, so the result does not depend on the byte order
    // of the host. Id 100005 (0x186a5) becomes a5 86 01 00.
    auto le16 = [&v](u32 x) { v.push_back(u8(x)); v.push_back(u8(x >> 8)); };
    auto le32 = [&](u32 x) { le16(x & 0xffff); le16(x >> 16); };
    le32(version);
    for (const entry& e : entries) {
        le16(u32(e.tag));
        le16(u32(e.perm));
        le32(e.id);
    }
    return v;
}

// Works on its own copy, so the argument keeps its length. Cutting a one-entry value from 12 bytes
// to 10 leaves the header and 6 of the entry's 8 bytes.
std::vector<u8> cut(std::vector<u8> v, size_t size)
{
    v.resize(size);
    return v;
}

// Takes over the reference it is given without adding one, and drops it at the end of the scope.
// Locals are destroyed in reverse order, so an acl_ref declared after an attr_fs lets go before
// that attr_fs compares its allocation counts.
struct acl_ref {
    posix_acl* acl;
    explicit acl_ref(posix_acl* a) : acl(a) {}
    ~acl_ref()
    {
        // A parse result may be handed in unchecked: null and error pointers carry no reference,
        // so there is nothing to release.
        if (!IS_ERR_OR_NULL(acl))
            posix_acl_release(acl);
        // Dropping the last reference may leave the freeing to an RCU callback. Waiting here gets
        // the memory back before a later allocation count is taken.
        rcu_barrier();
    }
};

// The accepted order is owner, named users, owning group, named groups, mask, others. The mask is
// optional until a named entry appears. Each refused case breaks one rule and keeps the others, so
// the unmapped user comes with a mask and fails for its id alone.
TEST(PosixAclValid, TheEntriesMustComeInTheirOneOrder)
{
    struct {
        const char* what;
        // An initializer_list only refers to its array. Initializing the aggregate directly in
        // this declaration keeps those arrays alive as long as cases; filling the member by a
        // later assignment would leave it dangling.
        std::initializer_list<entry> entries;
        int result;
    } cases[] = {
        {"owner, group, others", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}, 0},
        {"a mask without named entries",
         {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}}, 0},
        {"named entries with a mask",
         {{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 4, 100},
          {ACL_MASK, 6}, {ACL_OTHER, 0}}, 0},
        {"a named user without a mask",
         {{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}, -EINVAL},
        {"others before the owning group", {{ACL_USER_OBJ, 6}, {ACL_OTHER, 4}, {ACL_GROUP_OBJ, 4}}, -EINVAL},
        {"two owners", {{ACL_USER_OBJ, 6}, {ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}, -EINVAL},
        {"an entry after others",
         {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}, {ACL_OTHER, 4}}, -EINVAL},
        {"no others", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}}, -EINVAL},
        {"a permission bit outside rwx", {{ACL_USER_OBJ, 8}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}, -EINVAL},
        {"an unknown tag", {{ACL_USER_OBJ, 6}, {0x40, 4}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}, -EINVAL},
        {"an unmapped named user",
         {{ACL_USER_OBJ, 6}, {ACL_USER, 4, NONE}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}}, -EINVAL},
    };
    for (const auto& c : cases) {
        acl_ref a(make_acl(c.entries));
        EXPECT_EQ(posix_acl_valid(&init_user_ns, a.acl), c.result) << c.what;
    }
}

TEST(PosixAclEquivMode, OnlyTheThreeBaseEntriesAreEquivalentToAMode)
{
    acl_ref base(make_acl({{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 5}, {ACL_OTHER, 1}}));
    // Starting from 0777 shows that the permission bits are replaced and not merely added: entries
    // 7, 5 and 1 must clear bits to reach 0751, while the file type and set-uid bit survive.
    u16 mode = S_IFREG | S_ISUID | 0777;
    EXPECT_EQ(posix_acl_equiv_mode(base.acl, &mode), 0);
    EXPECT_EQ(mode, S_IFREG | S_ISUID | 0751) << "only the permission bits change";

    // Owner 7, mask 4 and others 0 give 0740. The owning group's 7 does not show in the mode. The
    // result 1 says that the mode is only an approximation, so the ACL itself has to be kept.
    acl_ref masked(make_acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, 5}, {ACL_GROUP_OBJ, 7},
                             {ACL_MASK, 4}, {ACL_OTHER, 0}}));
    mode = 0;
    EXPECT_EQ(posix_acl_equiv_mode(masked.acl, &mode), 1);
    EXPECT_EQ(mode, 0740) << "the mask stands for the group bits";

    // The mode pointer may be null when only the verdict is wanted. A null ACL counts as
    // equivalent, since it says nothing beyond the mode.
    acl_ref bad(make_acl({{ACL_USER_OBJ, 7}, {0x40, 7}}));
    EXPECT_EQ(posix_acl_equiv_mode(bad.acl, nullptr), -EINVAL);
    EXPECT_EQ(posix_acl_equiv_mode(nullptr, nullptr), 0);
}

// The permission walk over an ACL on a file owned by uid 1 and group 10.
TEST(PosixAclPermission, TheFirstMatchingClassDecides)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0640, 1, 10);
    // With mask 6, user 2 keeps 7 & 6 = 6 and so loses x, and group 20 keeps 2 & 6 = 2. Group 30
    // matches but grants nothing, which separates "matched and refused" from "no match", where
    // others would have granted read.
    acl_ref acl(make_acl({{ACL_USER_OBJ, 6},
                          {ACL_USER, 7, 2},
                          {ACL_USER, 4, 3},
                          {ACL_GROUP_OBJ, 4},
                          {ACL_GROUP, 2, 20},
                          {ACL_GROUP, 0, 30},
                          {ACL_MASK, 6},
                          {ACL_OTHER, 4}}));
    struct {
        const char* who;
        u32 fsuid;
        u32 fsgid;
        // Because 0 means none here, gid 0 cannot be used as a supplementary group in this table.
        // Gid 99 appears in no entry, so an fsgid of 99 keeps the group class out of a case.
        u32 also_in;  // a supplementary group, or 0
        int want;
        int result;
    } cases[] = {
        {"owner, within its entry", 1, 99, 0, PERM_READ | PERM_WRITE, 0},
        {"owner: the mask never limits it, and its entry lacks x", 1, 99, 0, PERM_EXEC, -EACCES},
        {"named user limited by the mask", 2, 99, 0, PERM_EXEC, -EACCES},
        {"named user within the mask", 2, 99, 0, PERM_WRITE, 0},
        {"named user without the bit", 3, 99, 0, PERM_WRITE, -EACCES},
        {"owning group member", 4, 10, 0, PERM_READ, 0},
        {"named group lacks the bit, the owning group grants it", 4, 30, 10, PERM_READ, 0},
        {"owning group lacks the bit, a named group grants it", 4, 20, 10, PERM_WRITE, 0},
        {"a group matched but granted nothing: not others", 4, 30, 0, PERM_READ, -EACCES},
        {"no class matches: others", 4, 99, 0, PERM_READ, 0},
        {"others without the bit", 4, 99, 0, PERM_WRITE, -EACCES},
    };
    for (const auto& c : cases) {
        // A new scope for each case keeps the ids of one case from reaching the next.
        host::cred_scope who;
        who.playing.fsuid = {c.fsuid};
        who.playing.fsgid = {c.fsgid};
        group_info* groups = nullptr;
        if (c.also_in) {
            groups = groups_alloc(1);
            ASSERT_NE(groups, nullptr);
            groups->gid[0] = {c.also_in};
            who.playing.group_info = groups;
        }
        EXPECT_EQ(posix_acl_permission(&m->vfs, acl.acl, c.want), c.result) << c.who;
        // The credentials go back to the static group list before the allocated one is freed, so
        // they do not point at freed memory while the scope ends.
        who.playing.group_info = &init_groups;
        if (groups)
            groups_free(groups);
    }

    // Without a mask the named entry alone decides; with one, the owning group is limited too.
    acl_ref no_mask(make_acl({{ACL_USER_OBJ, 0}, {ACL_GROUP_OBJ, 7}, {ACL_OTHER, 0}}));
    // The owning group's 7 is cut to 7 & 4 = 4: read passes and write does not. The same entry
    // without a mask grants write.
    acl_ref group_masked(make_acl({{ACL_USER_OBJ, 0}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 4}, {ACL_OTHER, 0}}));
    host::cred_scope member;
    // Uid 5 is not the owner (1), so the owner entry with permission 0 is passed over and gid 10
    // brings the walk to the owning group.
    member.playing.fsuid = {5};
    member.playing.fsgid = {10};
    EXPECT_EQ(posix_acl_permission(&m->vfs, no_mask.acl, PERM_WRITE), 0);
    EXPECT_EQ(posix_acl_permission(&m->vfs, group_masked.acl, PERM_WRITE), -EACCES);
    EXPECT_EQ(posix_acl_permission(&m->vfs, group_masked.acl, PERM_READ), 0);
}

TEST(PosixAclPermission, AListWithoutOthersIsAnError)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0640, 1, 10);
    acl_ref acl(make_acl({{ACL_USER_OBJ, 6}}));
    host::cred_scope who;
    // Uid 2 does not match the owner entry, so the walk runs off the end of the list with no
    // decision. Uid 1 would have been answered by that entry and would not have reached the error.
    who.playing.fsuid = {2};
    EXPECT_EQ(posix_acl_permission(&m->vfs, acl.acl, PERM_READ), -EIO);
}

// ---------------------------------------------------------------------------------------
// The stored format

TEST(PosixAclXattr, ParsesWhatItCanAndRefusesTheRestClearly)
{
    struct {
        const char* what;
        std::vector<u8> value;
        int error;  // 0: an ACL, 1: no ACL
    } cases[] = {
        {"three entries", xattr_value({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}}), 0},
        {"no entries", xattr_value({}), 1},
        {"version 1", xattr_value({{ACL_USER_OBJ, 6}}, 1), -EOPNOTSUPP},
        {"ten bytes", cut(xattr_value({{ACL_USER_OBJ, 6}}), 10), -EINVAL},
        {"shorter than the version", {2, 0, 0}, -EINVAL},
        {"an unknown tag", xattr_value({{ACL_USER_OBJ, 6}, {0x40, 4}}), -EINVAL},
        {"an unmapped user id", xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, NONE}}), -EINVAL},
    };
    for (const auto& c : cases) {
        long before = host::alloc_live;
        std::vector<u8> exact(c.value);
        exact.shrink_to_fit();  // a read past the value is a read past its block
        posix_acl* acl = posix_acl_from_xattr(&init_user_ns, exact.data(), exact.size());
        if (c.error < 0) {
            ASSERT_TRUE(IS_ERR(acl)) << c.what;
            EXPECT_EQ(PTR_ERR(acl), c.error) << c.what;
        } else if (c.error == 1) {
            EXPECT_EQ(acl, nullptr) << c.what;
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << c.what;
            posix_acl_release(acl);
        }
        // A release may defer its free to RCU, so the callbacks have to finish before the live
        // count is compared with the one taken at the start of the case.
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, before) << c.what << ": a refused value leaves nothing behind";
    }
    // A null value of size 0 means there is no attribute: the answer is no ACL and not -EINVAL,
    // unlike a value of 1 to 3 bytes.
    EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, nullptr, 0), nullptr);
}

TEST(PosixAclXattr, WritesBackWhatItRead)
{
    // Six entries take 4 + 6 * 8 = 52 bytes. Offset 4 + 4 skips the header and the owner's tag and
    // permission, so the byte altered below is the low byte of the owner's id.
    std::vector<u8> value = xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4},
                                         {ACL_GROUP, 2, 100}, {ACL_MASK, 6}, {ACL_OTHER, 0}});
    // The ids of entries that have none are written as undefined, whatever was read.
    value[4 + 4] = 0x12;
    acl_ref acl(posix_acl_from_xattr(&init_user_ns, value.data(), value.size()));
    ASSERT_FALSE(IS_ERR_OR_NULL(acl.acl));
    EXPECT_EQ(acl.acl->a_entries[1].e_uid.val, 1000u);
    EXPECT_EQ(acl.acl->a_entries[3].e_gid.val, 100u);

    // A null buffer of size 0 asks for the length needed, 52. One byte less than that is refused
    // with -ERANGE and not cut short.
    EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl.acl, nullptr, 0), int(value.size()));
    std::vector<u8> out(value.size());
    EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl.acl, out.data(), out.size() - 1), -ERANGE);
    ASSERT_EQ(posix_acl_to_xattr(&init_user_ns, acl.acl, out.data(), out.size()), int(value.size()));
    // Puts the owner's id back to 0xffffffff, the undefined id the writer emits, so that the whole
    // buffers can be compared.
    value[4 + 4] = 0xff;
    EXPECT_EQ(out, value);
}

// A child user namespace whose ids 0..999 are kernel ids 100000..100999.
struct child_namespace {
    // Starts as a copy of the initial namespace, so members the constructor does not set keep
    // usable values.
    user_namespace ns = init_user_ns;
    child_namespace()
    {
        ns.parent = &init_user_ns;
        ns.level = 1;
        // One extent: first id inside, first kernel id, length. Id 5 maps to 100000 + 5 = 100005,
        // while 2000 lies past the 1000 ids and has no mapping.
        ns.uid_map = {1, {{{0, 100000, 1000}}}};
        ns.gid_map = {1, {{{0, 100000, 1000}}}};
    }
};

TEST(PosixAclXattr, SystemCallsMapNamedIdsBetweenTheCallersNamespaceAndTheInitialOne)
{
    // Declared before the credentials that point at it, so it is destroyed after them.
    child_namespace child;
    host::cred_scope who;
    who.playing.user_ns = &child.ns;

    std::vector<u8> value = xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 5}, {ACL_GROUP_OBJ, 4},
                                         {ACL_GROUP, 4, 2000}, {ACL_MASK, 6}, {ACL_OTHER, 0}});
    // The conversion rewrites the 4-byte ids in place and leaves the size alone, hence the copy.
    // Entries without an id keep NONE.
    std::vector<u8> stored = value;
    posix_acl_fix_xattr_from_user(stored.data(), stored.size());
    EXPECT_EQ(stored, xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 100005}, {ACL_GROUP_OBJ, 4},
                                   {ACL_GROUP, 4, NONE}, {ACL_MASK, 6}, {ACL_OTHER, 0}}))
        << "a group outside the map becomes undefined";
    // The way back turns 100005 into 5 again, but the group stays undefined: its 2000 was lost on
    // the way in, so the round trip is not lossless for ids outside the map.
    posix_acl_fix_xattr_to_user(stored.data(), stored.size());
    EXPECT_EQ(stored, xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 5}, {ACL_GROUP_OBJ, 4},
                                   {ACL_GROUP, 4, NONE}, {ACL_MASK, 6}, {ACL_OTHER, 0}}));

    // A value the parser would refuse is left as it is.
    std::vector<u8> odd = xattr_value({{ACL_USER, 4, 5}}, 1);
    std::vector<u8> copy = odd;
    // Had the version been ignored, the 5 would have become 100005 and the comparison would fail.
    posix_acl_fix_xattr_from_user(copy.data(), copy.size());
    EXPECT_EQ(copy, odd);
}

// ---------------------------------------------------------------------------------------
// The cache and reading through it

int get_acl_calls;
// Borrowed, not owned: the test that sets it keeps the ACL alive. It can also be null or an error
// pointer. It outlives a single test, so a test using a hook that reads it must set it first.
posix_acl* get_acl_result;

// Stands in for a file system's get_acl. The caller receives a reference of its own and will
// release it, so one is added here; null and error pointers have no count to raise.
posix_acl* counting_get_acl(inode* inode, int type)
{
    get_acl_calls++;
    if (!IS_ERR_OR_NULL(get_acl_result))
        refcount_inc(&get_acl_result->a_refcount);
    return get_acl_result;
}

// A file system that stores ACLs reads each one once and answers from the cache after.
TEST(PosixAclCache, AnAclIsReadOnceAndThenServedFromTheCache)
{
    attr_fs fs;
    fs.iops.get_acl = counting_get_acl;
    mem_inode* m = fs.make(REG);
    // make() leaves both slots null, which means "known to have no ACL" and would be answered
    // without calling the hook. ACL_NOT_CACHED is what forces a read.
    m->vfs.i_acl = m->vfs.i_default_acl = ACL_NOT_CACHED;
    get_acl_calls = 0;
    acl_ref stored(posix_acl_from_mode(0640, GFP_KERNEL));
    get_acl_result = stored.acl;

    // The first round calls the hook and fills the slot, the second is answered from the slot.
    // Both return a reference that must be released, so only the test's and the cache's remain
    // afterwards.
    for (int i = 0; i < 2; i++) {
        posix_acl* acl = get_acl(&m->vfs, ACL_TYPE_ACCESS);
        EXPECT_EQ(acl, stored.acl);
        posix_acl_release(acl);
    }
    EXPECT_EQ(get_acl_calls, 1);
    EXPECT_EQ(refcount_read(&stored.acl->a_refcount), 2u) << "ours and the cache's";

    // An error is not cached: the slot is not-cached again, and the next read asks again.
    get_acl_result = static_cast<posix_acl*>(ERR_PTR(-EIO));
    // Uses the default slot, which is still not cached; the access slot already holds an ACL and
    // would not ask the hook.
    EXPECT_EQ(PTR_ERR(get_acl(&m->vfs, ACL_TYPE_DEFAULT)), -EIO);
    EXPECT_EQ(m->vfs.i_default_acl, ACL_NOT_CACHED);
    get_acl_result = nullptr;
    EXPECT_EQ(get_acl(&m->vfs, ACL_TYPE_DEFAULT), nullptr);
    EXPECT_EQ(m->vfs.i_default_acl, nullptr) << "no ACL is cached as well";
    // One call for the access ACL, one for the error and one for the null answer. A cached error
    // would have left the count at 2.
    EXPECT_EQ(get_acl_calls, 3);

    // Drops the cache's reference, bringing the count from 2 back to 1.
    forget_all_cached_acls(&m->vfs);
    EXPECT_EQ(refcount_read(&stored.acl->a_refcount), 1u);
}

// These are globals because the hook's signature has no room for test data. No reference is held
// through them.
posix_acl* racing_result;
inode* racing_inode;

// While this reader fetches, a setter stores a different ACL: the setter's stays.
posix_acl* get_acl_raced_by_setter(inode* inode, int type)
{
    // Storing from inside the hook places the setter between the reader's start and its attempt to
    // fill the slot, so the race happens on every run without a second thread. set_cached_acl
    // takes its own reference for the slot.
    set_cached_acl(racing_inode, type, racing_result);
    refcount_inc(&get_acl_result->a_refcount);
    return get_acl_result;
}

TEST(PosixAclCache, AConcurrentSetterWinsOverAReader)
{
    attr_fs fs;
    fs.iops.get_acl = get_acl_raced_by_setter;
    mem_inode* m = fs.make(REG);
    m->vfs.i_acl = ACL_NOT_CACHED;
    acl_ref read(posix_acl_from_mode(0600, GFP_KERNEL));
    acl_ref set_meanwhile(posix_acl_from_mode(0644, GFP_KERNEL));
    get_acl_result = read.acl;
    racing_result = set_meanwhile.acl;
    racing_inode = &m->vfs;

    posix_acl* got = get_acl(&m->vfs, ACL_TYPE_ACCESS);
    EXPECT_EQ(got, read.acl) << "the reader still gets what it read";
    // The reader may fill the slot only if nobody changed it since its fetch began. Otherwise its
    // older ACL would overwrite the newer one and be served from then on.
    EXPECT_EQ(m->vfs.i_acl, set_meanwhile.acl);
    posix_acl_release(got);
    EXPECT_EQ(refcount_read(&read.acl->a_refcount), 1u) << "the reader's extra reference is dropped";
}

TEST(PosixAclCache, WithoutAclsOnTheSuperblockThereIsNone)
{
    // Flags of 0 leave out SB_POSIXACL. The slot is not cached and a hook is present, so the flag
    // alone must stop the read.
    attr_fs fs(0);
    fs.iops.get_acl = counting_get_acl;
    mem_inode* m = fs.make(REG);
    m->vfs.i_acl = ACL_NOT_CACHED;
    get_acl_calls = 0;
    EXPECT_EQ(get_acl(&m->vfs, ACL_TYPE_ACCESS), nullptr);
    EXPECT_EQ(get_acl_calls, 0);
}

// ---------------------------------------------------------------------------------------
// Through the attribute handlers of an in-memory file system

int set_acl_value(mem_inode* m, const char* name, const std::vector<u8>& v)
{
    // Goes through the VFS entry point, so the handler is chosen by name as it is for a real
    // caller. Flags of 0 let the value be created or replaced.
    return vfs_setxattr(&m->d, name, v.data(), v.size(), 0);
}

TEST(PosixAclHandlers, AnAclTheModeSaysInFullIsNotKept)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0600);
    ASSERT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS,
                            xattr_value({{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 5}, {ACL_OTHER, 4}})), 0);
    // Entries 7, 5 and 4 become 0754. As the mode now says everything, the slot is null and a read
    // finds no attribute.
    EXPECT_EQ(m->vfs.i_mode, S_IFREG | 0754);
    EXPECT_EQ(m->vfs.i_acl, nullptr);
    EXPECT_EQ(vfs_getxattr(&m->d, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), -ENODATA);
}

TEST(PosixAclHandlers, AFullerAclIsKeptReadBackAndRemovedByAnEmptyValue)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0600);
    std::vector<u8> value = xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 0},
                                         {ACL_MASK, 4}, {ACL_OTHER, 0}});
    ASSERT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS, value), 0);
    EXPECT_EQ(m->vfs.i_mode, S_IFREG | 0640) << "the group bits show the mask";
    // Five entries make 4 + 5 * 8 = 44 bytes, and the read must return that length exactly.
    std::vector<u8> back(value.size());
    ASSERT_EQ(vfs_getxattr(&m->d, XATTR_NAME_POSIX_ACL_ACCESS, back.data(), back.size()),
              long(value.size()));
    EXPECT_EQ(back, value);

    EXPECT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS,
                            xattr_value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 0},
                                         {ACL_OTHER, 0}})), -EINVAL)
        << "a named entry needs a mask";
    // The value holds just the version header and parses to no ACL, which the handler takes as a
    // removal.
    ASSERT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS, xattr_value({})), 0);
    EXPECT_EQ(m->vfs.i_acl, nullptr);
}

TEST(PosixAclHandlers, OnlyDirectoriesTakeADefaultAcl)
{
    attr_fs fs;
    mem_inode* file = fs.make(S_IFREG | 0600);
    // As an access ACL this list would be folded into mode 0750 and dropped. As a default ACL it
    // has to be stored, because the directory's own mode cannot express it.
    std::vector<u8> value = xattr_value({{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 5}, {ACL_OTHER, 0}});
    EXPECT_EQ(set_acl_value(file, XATTR_NAME_POSIX_ACL_DEFAULT, value), -EACCES);
    EXPECT_EQ(vfs_removexattr(&file->d, XATTR_NAME_POSIX_ACL_DEFAULT), 0) << "removing one is fine";
    mem_inode* dir = fs.make(S_IFDIR | 0700);
    ASSERT_EQ(set_acl_value(dir, XATTR_NAME_POSIX_ACL_DEFAULT, value), 0);
    EXPECT_NE(dir->vfs.i_default_acl, nullptr) << "a default ACL is kept even when plain";
    EXPECT_EQ(dir->vfs.i_mode, S_IFDIR | 0700) << "and does not change the mode";
}

TEST(PosixAclHandlers, OnlyTheOwnerOrACapableCallerSetsAnAcl)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0600, 1000, 1000);
    std::vector<u8> value = xattr_value({{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 5}, {ACL_OTHER, 0}});
    host::cred_scope who;
    // The owner check can be passed by capability, so the caller must lose its privileges before
    // uid 2000 can be refused.
    who.unprivileged();
    who.playing.fsuid = {2000};
    EXPECT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS, value), -EPERM);
    // The refusal has to come before the mode is updated; this value would have turned it into
    // 0750.
    EXPECT_EQ(m->vfs.i_mode, S_IFREG | 0600);
    who.playing.fsuid = {1000};
    EXPECT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS, value), 0);
}

TEST(PosixAclHandlers, SymbolicLinksAndPlainSuperblocksHaveNoAcls)
{
    attr_fs fs;
    mem_inode* link = fs.make(S_IFLNK | 0777);
    EXPECT_EQ(vfs_getxattr(&link->d, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), -EOPNOTSUPP);
    // Built second and destroyed first: the allocations of fs are live both when plain takes its
    // starting count and when it compares, so they cancel out.
    attr_fs plain(0);
    mem_inode* m = plain.make(REG);
    EXPECT_EQ(vfs_getxattr(&m->d, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(set_acl_value(m, XATTR_NAME_POSIX_ACL_ACCESS, xattr_value({})), -EOPNOTSUPP);
}

// ---------------------------------------------------------------------------------------
// chmod and creation

TEST(PosixAclChmod, RewritesTheMaskNotTheOwningGroup)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0600);
    acl_ref acl(make_acl({{ACL_USER_OBJ, 6}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 4},
                          {ACL_MASK, 7}, {ACL_OTHER, 0}}));
    // Puts the ACL straight into the slot, bypassing the handler, so the inode's mode stays 0600.
    set_cached_acl(&m->vfs, ACL_TYPE_ACCESS, acl.acl);
    ASSERT_EQ(posix_acl_chmod(&m->vfs, 0751), 0);
    // Borrowed from the slot without a reference, so it is valid only while the slot keeps this
    // ACL. The old ACL is still held by acl, so its address cannot have been reused and comparing
    // the pointers is meaningful.
    posix_acl* now = m->vfs.i_acl;
    ASSERT_NE(now, acl.acl) << "the published ACL is never changed in place";
    ASSERT_EQ(now->a_count, 5u);
    EXPECT_EQ(now->a_entries[0].e_perm, 7);
    EXPECT_EQ(now->a_entries[1].e_perm, 7) << "named entries stay";
    EXPECT_EQ(now->a_entries[2].e_perm, 4) << "the owning group stays";
    // From 0751 the group digit 5 goes to the mask, while 7 and 1 go to the owner and others.
    EXPECT_EQ(now->a_entries[3].e_perm, 5);
    EXPECT_EQ(now->a_entries[4].e_perm, 1);
    EXPECT_EQ(acl.acl->a_entries[3].e_perm, 7);

    acl_ref plain(make_acl({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}}));
    posix_acl* p = plain.acl;
    // __posix_acl_chmod consumes the reference in p and puts a changed copy there. The extra
    // reference is the one consumed, so plain can still release its own.
    refcount_inc(&p->a_refcount);
    ASSERT_EQ(__posix_acl_chmod(&p, GFP_KERNEL, 0705), 0);
    EXPECT_EQ(p->a_entries[1].e_perm, 0) << "without a mask the owning group takes the group bits";
    posix_acl_release(p);

    acl_ref no_group(make_acl({{ACL_USER_OBJ, 6}, {ACL_OTHER, 0}}));
    p = no_group.acl;
    refcount_inc(&p->a_refcount);
    EXPECT_EQ(__posix_acl_chmod(&p, GFP_KERNEL, 0705), -EIO);
    // On failure the reference passed in is gone and p is null, so there is nothing to release
    // here.
    EXPECT_EQ(p, nullptr);
}

TEST(PosixAclChmod, NothingToDoWithoutAnAccessAcl)
{
    attr_fs fs;
    mem_inode* m = fs.make(S_IFREG | 0600);
    EXPECT_EQ(posix_acl_chmod(&m->vfs, 0644), 0);
    EXPECT_EQ(m->vfs.i_acl, nullptr);
    // Inodes point at the operations of their attr_fs, so this also affects m, made earlier.
    // Without the hook chmod reports an error even though no ACL is set, while a superblock
    // without ACLs answers 0.
    fs.iops.set_acl = nullptr;
    EXPECT_EQ(posix_acl_chmod(&m->vfs, 0644), -EOPNOTSUPP);
    attr_fs plain(0);
    EXPECT_EQ(posix_acl_chmod(&plain.make(REG)->vfs, 0644), 0);
}

TEST(PosixAclCreate, ADefaultAclReplacesTheUmaskAndIsInherited)
{
    attr_fs fs;
    mem_inode* dir = fs.make(S_IFDIR | 0777);
    acl_ref def(make_acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5},
                          {ACL_MASK, 7}, {ACL_OTHER, 5}}));
    set_cached_acl(&dir->vfs, ACL_TYPE_DEFAULT, def.acl);

    // i_mode holds the requested mode when the call below is made. Each permission is ANDed with
    // the default ACL: owner 7 & 6 = 6, mask 7 & 6 = 6, others 5 & 6 = 4, giving 0664.
    mem_inode* file = fs.make(S_IFREG | 0666);
    ASSERT_EQ(init_cached_acls_for_new_inode(&dir->vfs, &file->vfs), 0);
    EXPECT_EQ(file->vfs.i_mode, S_IFREG | 0664) << "masked by the ACL, not by a umask";
    ASSERT_NE(file->vfs.i_acl, nullptr);
    EXPECT_EQ(file->vfs.i_acl->a_entries[3].e_perm, 6) << "the mask took the requested group bits";
    EXPECT_EQ(file->vfs.i_default_acl, nullptr) << "a file passes nothing on";

    mem_inode* sub = fs.make(S_IFDIR | 0777);
    ASSERT_EQ(init_cached_acls_for_new_inode(&dir->vfs, &sub->vfs), 0);
    // The same object is shared by reference, not copied. That works because chmod replaces a
    // published ACL and does not edit it.
    EXPECT_EQ(sub->vfs.i_default_acl, def.acl) << "a directory inherits the default itself";
}

TEST(PosixAclCreate, WithoutADefaultAclTheUmaskApplies)
{
    attr_fs fs;
    mem_inode* dir = fs.make(S_IFDIR | 0777);
    // The file system stores its inodes through unique_ptr, so dir stays valid when another make()
    // grows the vector.
    mem_inode* file = fs.make(S_IFREG | 0666);
    task_fs_info creator{};
    // 0666 & ~027 = 0640.
    creator.umask = 027;
    task_struct* self = get_current();
    task_fs_info* saved = self->fs;
    self->fs = &creator;
    int created = init_cached_acls_for_new_inode(&dir->vfs, &file->vfs);
    // Restored before the assertion, because a failing ASSERT returns from the test and would
    // leave the task pointing at a local that no longer exists.
    self->fs = saved;
    ASSERT_EQ(created, 0);
    EXPECT_EQ(file->vfs.i_mode, S_IFREG | 0640);
    EXPECT_EQ(file->vfs.i_acl, nullptr);
    EXPECT_EQ(file->vfs.i_default_acl, nullptr);

    // A plain default ACL says no more than a mode: the new inode keeps none, only its bits.
    acl_ref def(make_acl({{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 0}}));
    // With a default ACL present the bits come from it: 7 & 6 = 6 for the owner and 0 for the
    // rest, hence 0600.
    set_cached_acl(&dir->vfs, ACL_TYPE_DEFAULT, def.acl);
    mem_inode* other = fs.make(S_IFREG | 0666);
    ASSERT_EQ(init_cached_acls_for_new_inode(&dir->vfs, &other->vfs), 0);
    EXPECT_EQ(other->vfs.i_mode, S_IFREG | 0600);
    EXPECT_EQ(other->vfs.i_acl, nullptr);
}

TEST(PosixAclCreate, OutOfMemoryLeavesTheNewInodeWithoutAcls)
{
    attr_fs fs;
    mem_inode* dir = fs.make(S_IFDIR | 0777);
    acl_ref def(make_acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5},
                          {ACL_MASK, 7}, {ACL_OTHER, 5}}));
    set_cached_acl(&dir->vfs, ACL_TYPE_DEFAULT, def.acl);
    mem_inode* file = fs.make(S_IFREG | 0666);
    // Makes the next allocation fail. It is set after the ACL and the inodes are built, since
    // those need memory too. The file's access ACL needs a masked copy of the default, and that
    // copy is what cannot be made.
    host::alloc_fail_after = 0;
    EXPECT_EQ(init_cached_acls_for_new_inode(&dir->vfs, &file->vfs), -ENOMEM);
    // Switches the failures off again. The check above is an EXPECT, which does not return, so
    // this line is reached even when it fails.
    host::alloc_fail_after = -1;
    EXPECT_EQ(file->vfs.i_acl, nullptr);
    EXPECT_EQ(file->vfs.i_default_acl, nullptr);
    EXPECT_EQ(refcount_read(&def.acl->a_refcount), 2u) << "ours and the directory's, nothing leaked";
}

}  // namespace
