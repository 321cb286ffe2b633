// The ID-setting calls: who may change which ID to what, the saved and file-system IDs that
// follow, the capability sets a change from or to root leaves, the accounting user a new real
// ID brings, and refusals that leave the credentials exactly as they were.
#include "cred_fixture.h"

#include <varnu/errno.h>
#include <varnu/signal.h>

namespace varnu {
namespace {

constexpr u32 KEEP = ~0u;

struct IdsTest : CredTest {
    signal_record sig{};

    void SetUp() override
    {
        CredTest::SetUp();
        for (auto& r : sig.rlim)
            r = {RLIM_INFINITY, RLIM_INFINITY};
        task.signal = &sig;
    }

    void TearDown() override
    {
        // The process count moved with the accounting user: hand it back to root.
        commit_with([](cred* c) {
            user_record_put(c->user);
            c->user = user_record_ref(&root_user_record);
        });
        task.signal = nullptr;
        CredTest::TearDown();
    }

    // Real, effective, saved and file-system user IDs of the current credentials.
    std::array<u32, 4> uids()
    {
        const cred* c = current_cred();
        return {c->uid.val, c->euid.val, c->suid.val, c->fsuid.val};
    }
    std::array<u32, 4> gids()
    {
        const cred* c = current_cred();
        return {c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val};
    }
    // Starts from a non-root identity with empty capability sets.
    void become(u32 r, u32 e, u32 s)
    {
        ASSERT_EQ(sys_setresuid(r, e, s), 0);
        const cred* c = current_cred();
        ASSERT_TRUE(uid_eq(c->uid, kuid_t{r}) && uid_eq(c->euid, kuid_t{e}));
    }
};

TEST_F(IdsTest, UserIdChangesOfAnUnprivilegedCaller)
{
    become(1000, 1001, 1002);
    EXPECT_TRUE(cap_isclear(current_cred()->cap_effective));
    const cred* before = current_cred();

    struct {
        const char* what;
        long (*call)(u32, u32, u32);
        u32 a, b, c;
        long result;
        std::array<u32, 4> after;
    } cases[] = {
        {"setuid to the saved ID", [](u32 a, u32, u32) { return sys_setuid(a); }, 1002, 0, 0, 0,
         {1000, 1002, 1002, 1002}},
        {"setuid to a stranger", [](u32 a, u32, u32) { return sys_setuid(a); }, 7, 0, 0, -EPERM,
         {1000, 1002, 1002, 1002}},
        {"setreuid swapping real and effective", [](u32 a, u32 b, u32) { return sys_setreuid(a, b); },
         1002, 1000, 0, 0, {1002, 1000, 1000, 1000}},
        {"setreuid(-1, -1)", [](u32 a, u32 b, u32) { return sys_setreuid(a, b); }, KEEP, KEEP, 0, 0,
         {1002, 1000, 1000, 1000}},
        {"setresuid to one of the three", [](u32 a, u32 b, u32 c) { return sys_setresuid(a, b, c); }, KEEP,
         1002, KEEP, 0, {1002, 1002, 1000, 1002}},
        {"setresuid to a stranger", [](u32 a, u32 b, u32 c) { return sys_setresuid(a, b, c); }, 5, KEEP, KEEP,
         -EPERM, {1002, 1002, 1000, 1002}},
        {"setuid(-1)", [](u32 a, u32, u32) { return sys_setuid(a); }, KEEP, 0, 0, -EINVAL,
         {1002, 1002, 1000, 1002}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.call(c.a, c.b, c.c), c.result) << c.what;
        EXPECT_EQ(uids(), c.after) << c.what;
    }
    (void)before;
}

TEST_F(IdsTest, LeavingRootEmptiesTheCapabilitiesUnlessKept)
{
    // Root to non-root in all three IDs: permitted and effective go.
    ASSERT_FALSE(cap_isclear(current_cred()->cap_permitted));
    EXPECT_EQ(sys_setuid(1000), 0);
    EXPECT_EQ(uids(), (std::array<u32, 4>{1000, 1000, 1000, 1000}));
    EXPECT_TRUE(cap_isclear(current_cred()->cap_permitted));
    EXPECT_TRUE(cap_isclear(current_cred()->cap_effective));
    EXPECT_EQ(sys_setuid(0), -EPERM);  // and it cannot come back
}

TEST_F(IdsTest, KeepCapsKeepsPermittedButAnEffectiveChangeStillClearsEffective)
{
    commit_with([](cred* c) { c->securebits |= SECBIT_KEEP_CAPS; });
    EXPECT_EQ(sys_setresuid(1000, 1000, 1000), 0);
    EXPECT_FALSE(cap_isclear(current_cred()->cap_permitted));
    EXPECT_TRUE(cap_isclear(current_cred()->cap_effective));
    EXPECT_TRUE(cap_isclear(current_cred()->cap_ambient));
}

TEST_F(IdsTest, EffectiveRootComesBackWithThePermittedSet)
{
    // Real root stays in the saved ID: dropping and retaking the effective ID.
    EXPECT_EQ(sys_setresuid(KEEP, 1000, KEEP), 0);
    EXPECT_TRUE(cap_isclear(current_cred()->cap_effective));
    EXPECT_FALSE(cap_isclear(current_cred()->cap_permitted));
    EXPECT_EQ(sys_setresuid(KEEP, 0, KEEP), 0);
    EXPECT_TRUE(cap_equal(current_cred()->cap_effective, current_cred()->cap_permitted));
}

TEST_F(IdsTest, FileSystemUserIdMovesTheFileSystemCapabilities)
{
    EXPECT_EQ(sys_setfsuid(KEEP), 0);  // reports the old one and changes nothing
    EXPECT_EQ(sys_setfsuid(1000), 0);
    EXPECT_EQ(current_cred()->fsuid.val, 1000u);
    EXPECT_FALSE(cap_raised(current_cred()->cap_effective, CAP_DAC_OVERRIDE));
    EXPECT_FALSE(cap_raised(current_cred()->cap_effective, CAP_CHOWN));
    EXPECT_TRUE(cap_raised(current_cred()->cap_effective, CAP_SETUID));  // not a file-system one
    EXPECT_EQ(sys_setfsuid(0), 1000);
    EXPECT_TRUE(cap_raised(current_cred()->cap_effective, CAP_DAC_OVERRIDE));
}

TEST_F(IdsTest, GroupIdChanges)
{
    EXPECT_EQ(sys_setgid(KEEP), -EINVAL);
    EXPECT_EQ(sys_setresgid(10, 20, 30), 0);
    EXPECT_EQ(gids(), (std::array<u32, 4>{10, 20, 30, 20}));
    EXPECT_EQ(sys_setregid(KEEP, 40), 0);  // differs from the real one: the saved one follows
    EXPECT_EQ(gids(), (std::array<u32, 4>{10, 40, 40, 40}));
    EXPECT_EQ(sys_setfsgid(5), 40);
    EXPECT_EQ(gids(), (std::array<u32, 4>{10, 40, 40, 5}));

    // Without the capability, only the IDs already held.
    become(1000, 1000, 1000);
    EXPECT_EQ(sys_setgid(7), -EPERM);
    EXPECT_EQ(sys_setgid(10), 0);
    EXPECT_EQ(gids(), (std::array<u32, 4>{10, 10, 40, 10}));
    EXPECT_EQ(sys_setresgid(KEEP, 40, KEEP), 0);
    EXPECT_EQ(sys_setresgid(99, KEEP, KEEP), -EPERM);
    EXPECT_EQ(gids(), (std::array<u32, 4>{10, 40, 40, 40}));
}

TEST_F(IdsTest, ANewRealUserAtItsProcessLimitMarksTheTask)
{
    sig.rlim[RLIMIT_NPROC] = {0, 0};  // every user other than root is at the limit
    EXPECT_EQ(sys_setuid(2000), 0);
    EXPECT_TRUE(task.flags & PF_NPROC_EXCEEDED);
    EXPECT_EQ(current_cred()->user->uid.val, 2000u);
    EXPECT_EQ(atomic_read(&current_cred()->user->processes), 1);
    task.flags &= ~PF_NPROC_EXCEEDED;
}

TEST_F(IdsTest, ARefusedCopyChangesNothing)
{
    host::alloc_fail_after = 0;
    EXPECT_EQ(sys_setuid(1000), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(uids(), (std::array<u32, 4>{0, 0, 0, 0}));
    EXPECT_EQ(cap_fixup_setuid(nullptr, current_cred(), 3), -EINVAL);
}

}  // namespace
}  // namespace varnu
