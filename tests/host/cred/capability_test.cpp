// Capability checks against the effective set and the namespace walk, and the capget and
// capset calls with their version and subset rules.
#include <cstring>

#include <varnu/capability.h>

#include "cred_fixture.h"

#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/pid.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace {
kernel_cap_t admin_nice_ambient()
{
    kernel_cap_t s = __cap_empty_set;
    cap_raise(s, CAP_SYS_ADMIN);
    cap_raise(s, CAP_SYS_NICE);
    return s;
}
}  // namespace

TEST_F(CredTest, CapableFollowsTheEffectiveBitAndMarksOnlySuccess)
{
    commit_with([](cred* c) {
        c->cap_effective = __cap_empty_set;
        cap_raise(c->cap_effective, CAP_SYSLOG);  // a capability of the second word
        // Permitted but not effective counts for nothing.
        cap_raise(c->cap_permitted, CAP_SYS_ADMIN);
    });
    task.flags = 0;
    EXPECT_FALSE(capable(CAP_SYS_ADMIN));
    EXPECT_EQ(task.flags & PF_SUPERPRIV, 0u);
    EXPECT_TRUE(capable(CAP_SYSLOG));
    EXPECT_NE(task.flags & PF_SUPERPRIV, 0u);
    EXPECT_TRUE(ns_capable(&init_user_ns, CAP_SYSLOG));
    EXPECT_FALSE(ns_capable_noaudit(&init_user_ns, CAP_SETUID));

    // Another task's objective credentials, not the caller's.
    EXPECT_FALSE(has_capability(&task, CAP_SYS_ADMIN));
    EXPECT_TRUE(has_capability(&init_task, CAP_SYS_ADMIN));
    EXPECT_TRUE(task_has_capability_noaudit(&task, CAP_SYSLOG));
}

TEST_F(CredTest, ACapabilityOutsideTheSetIsABug)
{
    EXPECT_DEATH((void)capable(CAP_LAST_CAP + 1), "");
    EXPECT_FALSE(has_capability(&task, 64));
}

TEST_F(CredTest, TheCreatorOfANamespaceHoldsEveryCapabilityInIt)
{
    user_namespace child = init_user_ns;
    child.parent = &init_user_ns;
    child.level = 1;
    child.owner = {1000};
    user_namespace grandchild = child;
    grandchild.parent = &child;
    grandchild.level = 2;
    grandchild.owner = {2000};

    commit_with([](cred* c) {
        c->euid = {1000};
        c->cap_effective = __cap_empty_set;
    });
    EXPECT_TRUE(ns_capable(&child, CAP_SYS_ADMIN));
    EXPECT_TRUE(ns_capable(&grandchild, CAP_SETPCAP));  // a descendant of its namespace
    EXPECT_FALSE(ns_capable(&init_user_ns, CAP_SYS_ADMIN));

    commit_with([](cred* c) { c->euid = {1001}; });
    EXPECT_FALSE(ns_capable(&child, CAP_SYS_ADMIN));

    // Credentials inside the child: their own set there, nothing in the parent.
    cred inside = initial_cred;
    inside.user_ns = &child;
    EXPECT_EQ(cap_capable_cred(&inside, &child, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
    EXPECT_EQ(cap_capable_cred(&inside, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
    inside.cap_effective = __cap_empty_set;
    EXPECT_EQ(cap_capable_cred(&inside, &grandchild, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
}

// An open file's capabilities are its opener's, whoever asks later; an inode's owner counts as
// mapped in a namespace when both its uid and its gid are.
TEST_F(CredTest, AFileCarriesItsOpenersCapabilitiesAndAnInodeItsOwnersMapping)
{
    cred opener = initial_cred;
    filp file{};
    file.f_cred = &opener;
    commit_with([](cred* c) { c->cap_effective = __cap_empty_set; });
    EXPECT_TRUE(file_ns_capable(&file, &init_user_ns, CAP_SYS_ADMIN)) << "the opener held it";
    task.flags = 0;
    opener.cap_effective = __cap_empty_set;
    cap_raise(opener.cap_effective, CAP_SETUID);
    EXPECT_FALSE(file_ns_capable(&file, &init_user_ns, CAP_SYS_ADMIN));
    EXPECT_TRUE(file_ns_capable(&file, &init_user_ns, CAP_SETUID));
    EXPECT_EQ(task.flags & PF_SUPERPRIV, 0u) << "the asking task is not marked";

    user_namespace child = init_user_ns;
    child.parent = &init_user_ns;
    child.level = 1;
    child.uid_map = {};
    child.gid_map = {};
    child.uid_map.nr_extents = 1;
    child.uid_map.extent[0] = {0, 1000, 1};
    child.gid_map.nr_extents = 1;
    child.gid_map.extent[0] = {0, 1000, 1};
    inode ino{};
    ino.i_uid = {1000};
    ino.i_gid = {1000};
    EXPECT_TRUE(inode_owner_mapped_in_ns(&child, &ino));
    ino.i_gid = {1001};
    EXPECT_FALSE(inode_owner_mapped_in_ns(&child, &ino)) << "the gid has no mapping";
    EXPECT_TRUE(inode_owner_mapped_in_ns(&init_user_ns, &ino));
}

TEST_F(CredTest, PtracerCapabilityComesFromTheRecordedTracer)
{
    EXPECT_TRUE(ptracer_has_capability(&task, &init_user_ns));  // not traced
    cred tracer = initial_cred;
    tracer.cap_effective = __cap_empty_set;
    task.ptracer_cred = &tracer;
    EXPECT_FALSE(ptracer_has_capability(&task, &init_user_ns));
    cap_raise(tracer.cap_effective, CAP_SYS_PTRACE);
    EXPECT_TRUE(ptracer_has_capability(&task, &init_user_ns));
    task.ptracer_cred = nullptr;
}

TEST_F(CredTest, CapgetVersionsAndTargets)
{
    commit_with([](cred* c) {
        c->cap_inheritable = {{0x11, 0x2}};
        c->cap_permitted = {{0x33, 0x3}};
        c->cap_effective = {{0x22, 0x1}};
    });
    cap_user_header h{};
    cap_user_data d[2];

    // An unknown version: ours is written back; without data that is the answer.
    h = {0, 0};
    EXPECT_EQ(sys_capget(&h, nullptr), 0);
    EXPECT_EQ(h.version, CAPABILITY_VERSION_3);
    h = {0, 0};
    EXPECT_EQ(sys_capget(&h, d), -EINVAL);
    EXPECT_EQ(h.version, CAPABILITY_VERSION_3);

    memset(d, 0xee, sizeof(d));
    h = {CAPABILITY_VERSION_1, 0};
    ASSERT_EQ(sys_capget(&h, d), 0);
    EXPECT_EQ(d[0].effective, 0x22u);
    EXPECT_EQ(d[0].permitted, 0x33u);
    EXPECT_EQ(d[0].inheritable, 0x11u);
    EXPECT_EQ(d[1].effective, 0xeeeeeeeeu);  // one record only

    h = {CAPABILITY_VERSION_3, task.pid};
    ASSERT_EQ(sys_capget(&h, d), 0);
    EXPECT_EQ(d[1].effective, 0x1u);
    EXPECT_EQ(d[1].permitted, 0x3u);
    EXPECT_EQ(d[1].inheritable, 0x2u);

    h = {CAPABILITY_VERSION_3, -1};
    EXPECT_EQ(sys_capget(&h, d), -EINVAL);
    h = {CAPABILITY_VERSION_3, 4321};
    EXPECT_EQ(sys_capget(&h, d), -ESRCH);

    // Another thread, found by its number: one with the boot task's credentials.
    // The pid map lives as long as the program, as at boot: it is not this test's to free.
    long before_boot = host::alloc_live;
    static bool pids = (radix_tree_cache_init(), pid_boot_init(), true);
    (void)pids;
    allocs_before += host::alloc_live - before_boot;
    long before_target = host::alloc_live;
    task_struct target = {};
    target.real_cred = target.cred = &initial_cred;
    pid* p = pid_alloc_levels(&init_pid_ns);
    ASSERT_FALSE(IS_ERR(p));
    target.thread_pid = p;
    {
        process_list_guard g;
        pid_link_task(&target, PIDTYPE_PID);
    }
    int nr = pid_nr_ns(p, &init_pid_ns);
    pid* own = current->thread_pid;
    current->thread_pid = init_task.thread_pid;  // the caller looks in the initial namespace
    h = {CAPABILITY_VERSION_2, nr + 1};
    EXPECT_EQ(sys_capget(&h, d), -ESRCH);  // a pid no thread has
    h = {CAPABILITY_VERSION_2, nr};
    ASSERT_EQ(sys_capget(&h, d), 0);
    EXPECT_EQ(d[0].effective, ~0u);  // the boot task's full set
    EXPECT_EQ(d[1].effective, 0x3fu);
    current->thread_pid = own;
    {
        process_list_guard g;
        pid_unlink_task(&target, PIDTYPE_PID);
    }
    rcu_barrier();
    // The record went with its last link; the number map keeps the tree nodes it preloaded
    // for its next allocation, which are not this test's.
    allocs_before += host::alloc_live - before_target;
}

TEST_F(CredTest, CapsetSubsetRules)
{
    constexpr kernel_cap_t E = __cap_empty_set;
    auto set = [](std::initializer_list<int> caps) {
        kernel_cap_t s = __cap_empty_set;
        for (int c : caps)
            cap_raise(s, c);
        return s;
    };
    struct Case {
        const char* what;
        kernel_cap_t old_p, old_i, old_bset, old_e;
        kernel_cap_t new_e, new_p, new_i;
        long want;
    };
    const kernel_cap_t admin = set({CAP_SYS_ADMIN});
    const kernel_cap_t admin_nice = set({CAP_SYS_ADMIN, CAP_SYS_NICE});
    const kernel_cap_t setpcap = set({CAP_SETPCAP});
    const Case cases[] = {
        {"keeping everything", admin, E, CAP_FULL_SET, admin, admin, admin, E, 0},
        {"dropping from all three sets", admin_nice, admin_nice, CAP_FULL_SET, admin_nice, E, E, E, 0},
        {"adding a permitted capability", admin, E, CAP_FULL_SET, admin, admin, admin_nice, E, -EPERM},
        {"effective beyond the new permitted", admin_nice, E, CAP_FULL_SET, admin, admin_nice, admin, E, -EPERM},
        {"inheritable from permitted", admin, E, CAP_FULL_SET, E, E, admin, admin, 0},
        {"inheritable beyond permitted, no CAP_SETPCAP", admin, E, CAP_FULL_SET, admin, E, admin, admin_nice, -EPERM},
        {"inheritable beyond permitted with CAP_SETPCAP", setpcap, E, CAP_FULL_SET, setpcap, E, E, admin, 0},
        {"inheritable beyond the bounding set even with CAP_SETPCAP", setpcap, E, setpcap, setpcap, E, E, admin, -EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commit_with([&c](cred* n) {
            n->cap_permitted = c.old_p;
            n->cap_inheritable = c.old_i;
            n->cap_bset = c.old_bset;
            n->cap_effective = c.old_e;
            n->cap_ambient = admin_nice_ambient();
        });
        const cred* before = current_cred();
        cap_user_header h = {CAPABILITY_VERSION_3, 0};
        cap_user_data d[2];
        for (int w = 0; w < 2; w++)
            d[w] = {c.new_e.cap[w], c.new_p.cap[w], c.new_i.cap[w]};
        EXPECT_EQ(sys_capset(&h, d), c.want);
        if (c.want) {
            EXPECT_EQ(current_cred(), before);  // refused: nothing installed
            continue;
        }
        const cred* now = current_cred();
        EXPECT_TRUE(cap_equal(now->cap_effective, c.new_e));
        EXPECT_TRUE(cap_equal(now->cap_permitted, c.new_p));
        EXPECT_TRUE(cap_equal(now->cap_inheritable, c.new_i));
        // Ambient keeps only what is both permitted and inheritable.
        EXPECT_TRUE(cap_equal(now->cap_ambient, cap_intersect(admin_nice_ambient(), cap_intersect(c.new_p, c.new_i))));
    }
}

TEST_F(CredTest, CapsetActsOnlyOnTheCaller)
{
    cap_user_header h = {CAPABILITY_VERSION_3, 4321};
    cap_user_data d[2] = {};
    EXPECT_EQ(sys_capset(&h, d), -EPERM);
    EXPECT_EQ(current_cred(), &initial_cred);

    // Version 1 supplies one word: the second word of every set becomes 0; bits beyond the
    // last capability are masked off.
    h = {CAPABILITY_VERSION_1, task.pid};
    d[0] = {0xff, 0xff, 0};
    d[1] = {0xffffffff, 0xffffffff, 0};
    ASSERT_EQ(sys_capset(&h, d), 0);
    EXPECT_EQ(current_cred()->cap_permitted.cap[0], 0xffu);
    EXPECT_EQ(current_cred()->cap_permitted.cap[1], 0u);

    h = {CAPABILITY_VERSION_3, 0};
    d[0] = {0, 0xff, 0};
    d[1] = {0, 0xffffffff, 0};
    EXPECT_EQ(sys_capset(&h, d), -EPERM);  // raising the second word back is refused
    h = {0x1234, 0};
    EXPECT_EQ(sys_capset(&h, d), -EINVAL);
    EXPECT_EQ(h.version, CAPABILITY_VERSION_3);
}

}  // namespace varnu
