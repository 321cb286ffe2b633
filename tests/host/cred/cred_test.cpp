// Credentials: the prepare/commit/abort protocol and its reference counts, the set-id rules of
// commit, fork's copy, kernel-service credentials and the file-system identity order.
#include <cstdlib>

#include <uapi/varnu/clone.h>

#include "cred_fixture.h"

namespace varnu {

// Drives credentials through prepare, edit, commit or abort, and through override and revert, on
// the fixture's private task. The tests compare the task's two pointers, the reference counts and
// the live allocation count, which must balance again by teardown. Records normally die through
// RCU, so rcu_barrier comes before counting what was freed. Allocation failures are forced through
// host::alloc_fail_after, which goes back to -1 after the failing calls. Later tests add fork,
// kernel-service records and the order of file-system identities.
extern int suid_dumpable;

TEST_F(CredTest, PrepareCopiesTheSubjectiveRecordWithReferencesOfItsOwn)
{
    const int groups_before = atomic_read(&init_groups.usage);
    const int ns_before = atomic_read(&init_user_ns.count);
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &initial_cred);
    EXPECT_EQ(atomic_read(&c->usage), 1);
    EXPECT_TRUE(cap_equal(c->cap_effective, CAP_FULL_SET));
    EXPECT_EQ(c->user, &root_user_record);
    EXPECT_EQ(atomic_read(&init_groups.usage), groups_before + 1);
    EXPECT_EQ(atomic_read(&init_user_ns.count), ns_before + 1);
    EXPECT_EQ(atomic_read(&root_user_record.count), root_count_before + 1);
    // Nothing was installed: the task still acts with the initial credentials.
    EXPECT_EQ(current_cred(), &initial_cred);
    abort_creds(c);
    // The aborted copy may hold its references until a grace period has passed, so the counts are
    // compared only after the barrier.
    rcu_barrier();
    EXPECT_EQ(atomic_read(&init_groups.usage), groups_before);
    EXPECT_EQ(atomic_read(&init_user_ns.count), ns_before);
}

TEST_F(CredTest, CommitInstallsBothPointersAndReleasesTheOldRecordAfterAGracePeriod)
{
    cred* first = prepare_creds();
    ASSERT_NE(first, nullptr);
    first->uid = {5};
    commit_creds(first);
    EXPECT_EQ(task.cred, first);
    EXPECT_EQ(task.real_cred, first);
    // One reference each for task.cred and task.real_cred. The commit uses up the caller's
    // reference from prepare_creds and adds one, so first must not be put here.
    EXPECT_EQ(atomic_read(&first->usage), 2);
    EXPECT_EQ(atomic_read(&initial_cred.usage), initial_usage_before);

    // Replacing a record this task made: it lives until the grace period ends.
    const long live_with_first = host::alloc_live;
    cred* second = prepare_creds();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->uid.val, 5u);
    commit_creds(second);
    // Unreferenced but not yet freed: the live count still includes first on top of second, so it
    // stands one higher until rcu_barrier.
    EXPECT_EQ(atomic_read(&first->usage), 0);
    EXPECT_EQ(host::alloc_live, live_with_first + 1);
    rcu_barrier();
    EXPECT_EQ(host::alloc_live, live_with_first);
    EXPECT_EQ(current_uid().val, 5u);
}

TEST_F(CredTest, OverrideThenRevertLeavesEveryCountAsBefore)
{
    cred* svc = prepare_kernel_cred(nullptr);
    ASSERT_NE(svc, nullptr);
    const int initial_before = atomic_read(&initial_cred.usage);
    const cred* old = override_creds(svc);
    EXPECT_EQ(old, &initial_cred);
    EXPECT_EQ(task.cred, svc);
    EXPECT_EQ(task.real_cred, &initial_cred);  // others still see the objective record
    // One reference is the test's own from prepare_kernel_cred, the other belongs to task.cred.
    // The revert drops only the second.
    EXPECT_EQ(atomic_read(&svc->usage), 2);
    revert_creds(old);
    EXPECT_EQ(task.cred, &initial_cred);
    EXPECT_EQ(atomic_read(&svc->usage), 1);
    EXPECT_EQ(atomic_read(&initial_cred.usage), initial_before);
    put_cred(svc);
}

TEST_F(CredTest, ARecordMarkedNonRcuIsFreedAtOnce)
{
    cred* c = cred_alloc_empty();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(atomic_read(&c->usage), 1);
    EXPECT_EQ(c->user, nullptr);
    const long live = host::alloc_live;
    // With non_rcu set, the last put frees the record without a grace period, which is why no
    // rcu_barrier comes before the check.
    c->non_rcu = 1;
    put_cred(c);
    EXPECT_EQ(host::alloc_live, live - 1);
}

// Each violation runs in a child process that EXPECT_DEATH starts, so the broken pointers and
// counts die with it and teardown still balances in the parent.
TEST_F(CredTest, ProtocolViolationsAreFatal)
{
    // Committing while overridden: the two pointers differ.
    EXPECT_DEATH(
        {
            cred* svc = prepare_creds();
            (void)override_creds(svc);
            commit_creds(prepare_creds());
        },
        "");
    // Aborting a record whose references are gone.
    EXPECT_DEATH(
        {
            cred* c = prepare_creds();
            atomic_set(&c->usage, 0);
            abort_creds(c);
        },
        "");
}

TEST_F(CredTest, ExhaustionGivesNoRecord)
{
    host::alloc_fail_after = 0;
    EXPECT_EQ(prepare_creds(), nullptr);
    EXPECT_EQ(prepare_kernel_cred(nullptr), nullptr);
    EXPECT_EQ(cred_alloc_empty(), nullptr);
    host::alloc_fail_after = -1;
}

// Which changes make the process undumpable-by-setting and clear its parent-death signal.
TEST_F(CredTest, IdentityChangesResetDumpabilityAndParentDeathSignal)
{
    struct Case {
        const char* what;
        void (*change)(cred*);
        bool resets;
    };
    // Each row starts from the initial credentials. A new effective or file-system ID resets; new
    // real and saved IDs alone do not, nor does losing a capability.
    const Case cases[] = {
        {"nothing changes", [](cred*) {}, false},
        {"real and saved uid only", [](cred* c) { c->uid = {7}; c->suid = {7}; }, false},
        {"effective uid", [](cred* c) { c->euid = {7}; }, true},
        {"effective gid", [](cred* c) { c->egid = {7}; }, true},
        {"file-system uid", [](cred* c) { c->fsuid = {7}; }, true},
        {"file-system gid", [](cred* c) { c->fsgid = {7}; }, true},
        {"dropping a permitted capability", [](cred* c) { cap_lower(c->cap_permitted, CAP_SYS_ADMIN); }, false},
    };
    auto* mm = static_cast<mm_struct*>(calloc(1, sizeof(mm_struct)));
    task.mm = mm;
    suid_dumpable = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flags start as binary 1101. A reset must give 1110, with the low two bits taken from
        // suid_dumpable and the 3 above them untouched; otherwise they stay 1101.
        mm->flags = 1 | (3ul << 2);  // dumpable, with filter bits that must survive
        task.parent_death_signal = 17;
        commit_with(c.change);
        EXPECT_EQ(mm->flags & 3, c.resets ? 2ul : 1ul);
        EXPECT_EQ(mm->flags >> 2, 3ul);
        EXPECT_EQ(task.parent_death_signal, c.resets ? 0 : 17);
        // Back to the initial identity for the next case.
        cred* back = prepare_creds();
        ASSERT_NE(back, nullptr);
        // Same pointers as the copy's, whose references it keeps.
        *back = initial_cred;
        // The assignment copied the initial record's usage as well. The new record has one owner,
        // and with a higher count it would never fall to zero and be freed.
        atomic_set(&back->usage, 1);
        commit_creds(back);
    }

    // Gaining a permitted capability (after having dropped it) is a change too.
    cred* less = prepare_creds();
    // The initial permitted set is already full, so a capability has to go before one can be
    // gained. The flags and the signal are set after this commit, so only the gain can reset them.
    cap_lower(less->cap_permitted, CAP_SYS_ADMIN);
    commit_creds(less);
    mm->flags = 1;
    task.parent_death_signal = 17;
    commit_with([](cred* c) { cap_raise(c->cap_permitted, CAP_SYS_ADMIN); });
    EXPECT_EQ(mm->flags & 3, 2ul);
    EXPECT_EQ(task.parent_death_signal, 0);

    suid_dumpable = 0;
    task.mm = nullptr;
    free(mm);
}

TEST_F(CredTest, ChangingTheAccountingUserMovesTheProcessCount)
{
    user_record* u = user_record_get({4242});
    ASSERT_NE(u, nullptr);
    commit_with([u](cred* c) {
        user_record_put(c->user);
        c->user = u;  // the copy now holds the lookup's reference
        c->uid = {4242};
    });
    // The commit moves one process from the old user to the new one: root loses 1 and u, which had
    // none, gains 1.
    EXPECT_EQ(atomic_read(&u->processes), 1);
    EXPECT_EQ(atomic_read(&root_user_record.processes), root_processes_before - 1);
    EXPECT_EQ(atomic_read(&u->count), 1);  // one record holds it, whatever its usage
    commit_with([](cred* c) {
        user_record_put(c->user);
        c->user = user_record_ref(&root_user_record);
    });
    EXPECT_EQ(atomic_read(&u->processes), 0);
    // The replaced record still holds u until its grace period ends; looking up the uid earlier
    // could find the user alive.
    rcu_barrier();
    // The last credentials of the user went: so did its record.
    user_record* again = uid_hash_lookup({4242});
    EXPECT_EQ(again, nullptr);
    user_record_put(again);
}

TEST_F(CredTest, AThreadSharesItsParentsRecordAndAForkGetsACopy)
{
    task_struct child{};
    // The child borrows its parent's pointers without references, and cred_copy_for_fork turns
    // them into owned ones.
    child.cred = task.cred;
    child.real_cred = task.real_cred;
    ASSERT_EQ(cred_copy_for_fork(&child, CLONE_THREAD | CLONE_VM), 0);
    EXPECT_EQ(child.cred, &initial_cred);
    EXPECT_EQ(child.real_cred, &initial_cred);
    EXPECT_EQ(atomic_read(&initial_cred.usage), initial_usage_before + 4);
    EXPECT_EQ(atomic_read(&root_user_record.processes), root_processes_before + 1);
    task_creds_drop(&child);
    atomic_dec(&root_user_record.processes);  // exit's share of the count

    task_struct forked{};
    forked.cred = task.cred;
    forked.real_cred = task.real_cred;
    ASSERT_EQ(cred_copy_for_fork(&forked, 0), 0);
    EXPECT_NE(forked.cred, &initial_cred);
    EXPECT_EQ(forked.cred, forked.real_cred);
    EXPECT_EQ(atomic_read(&forked.cred->usage), 2);
    EXPECT_EQ(atomic_read(&root_user_record.processes), root_processes_before + 1);
    task_creds_drop(&forked);
    atomic_dec(&root_user_record.processes);

    // A new user namespace whose count cannot be taken (its record not allocated): the error
    // comes back and nothing leaks.
    task_struct nested{};
    nested.cred = task.cred;
    nested.real_cred = task.real_cred;
    // One allocation succeeds, so a later step fails here and the error is -ENOSPC. With 0,
    // further down, the first allocation fails and gives -ENOMEM.
    host::alloc_fail_after = 1;
    EXPECT_EQ(cred_copy_for_fork(&nested, CLONE_NEWUSER), -ENOSPC);
    host::alloc_fail_after = -1;
    EXPECT_EQ(nested.cred, &initial_cred);  // still the parent's, without references

    host::alloc_fail_after = 0;
    // nested is not passed to task_creds_drop: after a failed call its pointers carry no
    // references, and dropping them would take away the task's.
    EXPECT_EQ(cred_copy_for_fork(&nested, 0), -ENOMEM);
    host::alloc_fail_after = -1;
}

TEST_F(CredTest, KernelServiceCredentialsAreFullyPrivilegedWithoutKeyRings)
{
    // Weakens the task first, so that the euid of 0 and the full sets below cannot have come from
    // copying the current credentials.
    commit_with([](cred* c) { c->euid = {1000}; c->cap_effective = CAP_EMPTY_SET; });
    cred* svc = prepare_kernel_cred(nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(atomic_read(&svc->usage), 1);
    EXPECT_EQ(svc->euid.val, 0u);
    EXPECT_TRUE(cap_equal(svc->cap_effective, CAP_FULL_SET));
    EXPECT_TRUE(cap_equal(svc->cap_permitted, CAP_FULL_SET));
    EXPECT_EQ(svc->cap_effective.cap[1], 0x3fu);
    EXPECT_EQ(svc->user_ns, &init_user_ns);
    EXPECT_EQ(svc->jit_keyring, KEY_DEST_THREAD_KEYRING);
    EXPECT_EQ(svc->session_keyring, nullptr);
    put_cred(svc);

    // From a task: a copy of its objective credentials.
    cred* of_task = prepare_kernel_cred(&task);
    ASSERT_NE(of_task, nullptr);
    EXPECT_EQ(of_task->euid.val, 1000u);
    put_cred(of_task);
}

TEST_F(CredTest, FileSystemIdentityOrder)
{
    group_info* a2 = groups_alloc(2);
    group_info* b2 = groups_alloc(2);
    group_info* c1 = groups_alloc(1);
    group_info* d2 = groups_alloc(2);
    ASSERT_TRUE(a2 && b2 && c1 && d2);
    // a2 and b2 hold equal ids in separate memory, c1 is a prefix of them and d2 differs only in
    // its last entry, so each kind of list difference gets a pair.
    a2->gid[0] = b2->gid[0] = c1->gid[0] = d2->gid[0] = {10};
    a2->gid[1] = b2->gid[1] = {20};
    d2->gid[1] = {30};

    // Plain copies that borrow the initial record's pointers, so they are never put.
    cred x = initial_cred;
    cred y = initial_cred;
    struct Case {
        const char* what;
        u32 xfsuid, yfsuid, xfsgid, yfsgid;
        group_info *xg, *yg;
        int want;
    };
    // The rows follow the order of comparison: fsuid, fsgid, whether a list exists, its length,
    // its entries. In the third row fsuid 1 is below 2, so the result is -1 although fsgid 9 is
    // above 0.
    const Case cases[] = {
        {"same ids, equal separate lists", 0, 0, 0, 0, a2, b2, 0},
        {"same list", 0, 0, 0, 0, a2, a2, 0},
        {"fsuid first", 1, 2, 9, 0, a2, a2, -1},
        {"fsuid compares unsigned", 0x80000000u, 1, 0, 0, a2, a2, 1},
        {"then fsgid", 3, 3, 2, 1, a2, a2, 1},
        {"no list below a list", 0, 0, 0, 0, nullptr, a2, -1},
        {"a list above no list", 0, 0, 0, 0, a2, nullptr, 1},
        {"shorter below longer", 0, 0, 0, 0, c1, a2, -1},
        {"element by element", 0, 0, 0, 0, a2, d2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        x.fsuid = {c.xfsuid};
        y.fsuid = {c.yfsuid};
        x.fsgid = {c.xfsgid};
        y.fsgid = {c.yfsgid};
        x.group_info = c.xg;
        y.group_info = c.yg;
        EXPECT_EQ(cred_fscmp(&x, &y), c.want);
        // Swapping the arguments must flip the sign, and equal records give 0 both ways, or the
        // result could not serve as an order.
        EXPECT_EQ(cred_fscmp(&y, &x), -c.want);
    }
    for (group_info* g : {a2, b2, c1, d2})
        put_group_info(g);
}

TEST_F(CredTest, CreateFilesAsTakesTheOwnerAndRefusesInvalidIds)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(set_create_files_as(c, {12}, {34}), 0);
    EXPECT_EQ(c->fsuid.val, 12u);
    EXPECT_EQ(c->fsgid.val, 34u);
    EXPECT_EQ(set_create_files_as(c, INVALID_UID, {1}), -EINVAL);
    EXPECT_EQ(set_create_files_as(c, {1}, INVALID_GID), -EINVAL);
    // The last call passed a valid uid 1 with an invalid gid, yet fsuid is still 12: both IDs are
    // checked before either is stored.
    EXPECT_EQ(c->fsuid.val, 12u);
    EXPECT_EQ(set_security_override(c, 5), 0);
    EXPECT_EQ(set_security_override_from_ctx(c, "x"), -EOPNOTSUPP);
    abort_creds(c);
}

TEST_F(CredTest, GetTaskCredCountsTheObjectiveRecord)
{
    cred* svc = prepare_creds();
    ASSERT_NE(svc, nullptr);
    const cred* old = override_creds(svc);
    const cred* got = get_task_cred(&task);
    EXPECT_EQ(got, &initial_cred);  // objective, not the override
    // The task's two references, the one override returned, and get_task_cred's.
    EXPECT_EQ(atomic_read(&initial_cred.usage), initial_usage_before + 3);
    put_cred(got);
    // Takes the override off task.cred first; the put that follows then drops the last reference
    // to svc.
    revert_creds(old);
    put_cred(svc);
}

}  // namespace varnu
