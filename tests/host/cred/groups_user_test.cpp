// Supplementary group lists (sorting, bisection, getgroups and setgroups) and the per-user
// records (hash buckets, counting, reuse).
#include <varnu/errno.h>

#include "cred_fixture.h"

namespace varnu {

// Checks group lists from allocation through sorting and searching to setgroups, which installs a
// list in the task's credentials, where getgroups and in_group_p find it. The later tests follow
// per-user records through a hash table: a lookup or get that succeeds hands over a reference, and
// an ordinary record leaves the table with its last one. Some tests change shared state, the
// initial namespace's flags or the root user's count, and must put it back.
TEST_F(CredTest, SortedListsFindEveryEntryAndNothingElse)
{
    // Unsigned order: ids at and above 0x80000000 sort after the small ones.
    const u32 ids[] = {0x80000001u, 5, 0xfffffffeu, 0, 77, 5000, 3};
    group_info* gi = groups_alloc(7);
    ASSERT_NE(gi, nullptr);
    for (int i = 0; i < 7; i++)
        gi->gid[i] = {ids[i]};
    // groups_contains bisects, so the list has to be sorted before the first search.
    groups_sort(gi);
    for (int i = 1; i < 7; i++)
        EXPECT_LT(gi->gid[i - 1].val, gi->gid[i].val);
    for (u32 id : ids)
        EXPECT_TRUE(groups_contains(gi, {id})) << id;
    // Near misses: 4, 76 and 78 lie beside stored ids, and 0x80000000 and 0xffffffff just outside
    // the two large ones, so a bisection that is off by one would show.
    for (u32 id : {1u, 4u, 76u, 78u, 0x80000000u, 0xffffffffu})
        EXPECT_FALSE(groups_contains(gi, {id})) << id;
    EXPECT_FALSE(groups_contains(nullptr, {0}));
    put_group_info(gi);
}

TEST_F(CredTest, SetgroupsInstallsASortedListThatMembershipTestsSee)
{
    const u32 list[] = {300, 20, 4000, 1};
    ASSERT_EQ(sys_setgroups(4, list), 0);
    for (u32 id : list)
        EXPECT_TRUE(in_group_p({id})) << id;
    EXPECT_FALSE(in_group_p({21}));
    EXPECT_TRUE(in_group_p({0}));  // the fsgid
    EXPECT_TRUE(in_egroup_p({0}));  // the egid

    EXPECT_EQ(sys_getgroups(0, nullptr), 4);
    u32 out[4] = {};
    // Four groups do not fit in three slots, so the call fails instead of cutting the list short.
    EXPECT_EQ(sys_getgroups(3, out), -EINVAL);
    EXPECT_EQ(sys_getgroups(-1, out), -EINVAL);
    ASSERT_EQ(sys_getgroups(4, out), 4);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[3], 4000u);

    ASSERT_EQ(sys_setgroups(0, nullptr), 0);
    EXPECT_EQ(sys_getgroups(0, nullptr), 0);
    EXPECT_FALSE(in_group_p({20}));
}

TEST_F(CredTest, SetgroupsRefusalsKeepTheOldList)
{
    const u32 good[] = {9};
    ASSERT_EQ(sys_setgroups(1, good), 0);
    // Only the address is compared later. A prepared copy shares its group list, so the two
    // commits below keep this pointer and only a successful setgroups would change it.
    const group_info* before = current_cred()->group_info;

    const u32 unmapped[] = {10, 0xffffffffu};  // no id maps to the invalid kernel id
    EXPECT_EQ(sys_setgroups(2, unmapped), -EINVAL);
    // good holds one entry, so the size must be refused before the entries are read.
    EXPECT_EQ(sys_setgroups(NGROUPS_MAX + 1, good), -EINVAL);
    EXPECT_EQ(sys_setgroups(-1, good), -EINVAL);
    host::alloc_fail_after = 0;
    EXPECT_EQ(sys_setgroups(1, good), -ENOMEM);
    host::alloc_fail_after = -1;

    commit_with([](cred* c) { cap_lower(c->cap_effective, CAP_SETGID); });
    const group_info* unprivileged = current_cred()->group_info;
    EXPECT_EQ(unprivileged, before);
    EXPECT_EQ(sys_setgroups(1, good), -EPERM);

    // A namespace that denies setgroups refuses even with CAP_SETGID.
    init_user_ns.flags &= ~USERNS_SETGROUPS_ALLOWED;
    commit_with([](cred* c) { cap_raise(c->cap_effective, CAP_SETGID); });
    EXPECT_EQ(sys_setgroups(1, good), -EPERM);
    init_user_ns.flags |= USERNS_SETGROUPS_ALLOWED;

    EXPECT_EQ(current_cred()->group_info, before);
    EXPECT_TRUE(in_group_p({9}));
}

TEST(UserRecordHash, BucketOfAUid)
{
    // Each bucket equals ((uid >> 7) + uid) & 127: for 129 that is 1 + 129 = 130, which wraps to
    // 2.
    const struct {
        u32 uid;
        unsigned bucket;
    } cases[] = {{0, 0}, {127, 127}, {128, 1}, {129, 2}, {16384, 0}};
    for (auto c : cases)
        EXPECT_EQ(uidhashfn(c.uid), c.bucket) << c.uid;
}

TEST_F(CredTest, UserRecordsAreSharedCountedAndFreedAtTheLastReference)
{
    // The root user's record is hashed from boot on.
    user_record* root = uid_hash_lookup(GLOBAL_ROOT_UID);
    EXPECT_EQ(root, &root_user_record);
    user_record_put(root);

    EXPECT_EQ(uid_hash_lookup({1000}), nullptr);
    user_record* a = user_record_get({1000});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(atomic_read(&a->count), 1);
    EXPECT_EQ(a->ratelimit.interval, 250);
    EXPECT_EQ(a->ratelimit.burst, 100);
    EXPECT_EQ(a->ratelimit.flags, 1ul);
    user_record* b = user_record_get({1000});
    EXPECT_EQ(b, a);
    EXPECT_EQ(atomic_read(&a->count), 2);
    // Same bucket, other uid: a record of its own.
    user_record* other = user_record_get({1000 + 129});
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, a);

    // Marks the record, so that the fresh one for the same uid can prove it starts from zero.
    atomic_inc(&a->sigpending);
    atomic_inc(&a->processes);
    // The count goes from 2 to 1 here, back to 2 with the lookup that follows, then to 0 with two
    // puts.
    user_record_put(b);
    EXPECT_EQ(uid_hash_lookup({1000}), a);  // still hashed
    user_record_put(a);
    user_record_put(a);
    EXPECT_EQ(uid_hash_lookup({1000}), nullptr);
    EXPECT_EQ(uid_hash_lookup({1000 + 129}), other);  // the bucket's other record stays
    user_record_put(other);
    user_record_put(other);

    user_record* fresh = user_record_get({1000});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(atomic_read(&fresh->sigpending), 0);
    EXPECT_EQ(atomic_read(&fresh->processes), 0);
    user_record_put(fresh);
    user_record_put(nullptr);

    host::alloc_fail_after = 0;
    EXPECT_EQ(user_record_get({1001}), nullptr);
    host::alloc_fail_after = -1;
}

TEST_F(CredTest, TheRootUsersRecordSurvivesAMiscountedPut)
{
    const int count = atomic_read(&root_user_record.count);
    // Makes the next put look like the last one. The record must stay hashed with a count of 1,
    // and the true count is restored for teardown to compare.
    atomic_set(&root_user_record.count, 1);
    user_record_put(&root_user_record);
    EXPECT_EQ(atomic_read(&root_user_record.count), 1);
    EXPECT_EQ(uid_hash_lookup(GLOBAL_ROOT_UID), &root_user_record);
    atomic_set(&root_user_record.count, count);
}

}  // namespace varnu
