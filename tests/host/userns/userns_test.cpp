// User namespaces, their id maps and per-namespace counts, and pid namespaces: the map-write
// rules (syntax, ranges, overlaps, the single-extent rule for unprivileged owners, setgroups),
// translation through small and large maps, the depth limit, the limits of every ancestor,
// and pid-namespace creation, release and reboot requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_cred.h>
#include <host_hooks.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/pid_namespace.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

using namespace varnu;

namespace {

constexpr u32 OWNER = 1000;
constexpr u32 OWNER_GID = 1000;

class UserNsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (!done) {
            workqueue_host_setup();
            user_ns_cache_init();
            pid_ns_cache_init();
            // The boot task's pid record: the caller's active pid namespace.
            if (!init_task.thread_pid) {
                radix_tree_cache_init();
                pid_boot_init();
            }
            done = true;
        }
    }
    host::cred_scope creds;
    int saved_max[UCOUNT_COUNTS];
    int user_count_before = 0;
    int inums_before = 0;
    std::vector<cred*> made;

    void SetUp() override
    {
        for (unsigned i = 0; i < UCOUNT_COUNTS; i++) {
            saved_max[i] = init_user_ns.ucount_max[i];
            init_user_ns.ucount_max[i] = UCOUNT_LIMIT_MAX;
        }
        user_count_before = ucount_read(&init_user_ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES);
        inums_before = host::nsfs_inums_live();
    }
    void TearDown() override
    {
        // Dropping the credentials' namespaces frees each chain to the top.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            put_user_ns((*it)->user_ns);
            delete *it;
        }
        settle();
        EXPECT_EQ(ucount_read(&init_user_ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES),
                  user_count_before);
        // Every namespace made gave its inode number back.
        EXPECT_EQ(host::nsfs_inums_live(), inums_before);
        for (unsigned i = 0; i < UCOUNT_COUNTS; i++)
            init_user_ns.ucount_max[i] = saved_max[i];
    }
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            workqueue_host_run_pending();
            rcu_barrier();
        }
    }
    // Credentials of uid OWNER in `parent`, holding a reference to it.
    cred* owner_cred(user_namespace* parent)
    {
        auto* c = new cred(creds.playing);
        c->uid = c->euid = c->suid = c->fsuid = kuid_t{OWNER};
        c->gid = c->egid = c->sgid = c->fsgid = kgid_t{OWNER_GID};
        c->cap_effective = __cap_empty_set;
        c->user_ns = get_user_ns(parent);
        return c;
    }
    // A child namespace of `parent` created by OWNER; 0 or the creation error in *err.
    user_namespace* create(user_namespace* parent, int* err = nullptr)
    {
        cred* c = owner_cred(parent);
        int e = user_ns_create(c);
        if (err)
            *err = e;
        if (e) {
            put_user_ns(c->user_ns);
            delete c;
            return nullptr;
        }
        made.push_back(c);
        return c->user_ns;
    }
    long write_map(user_namespace* ns, id_map_kind kind, const std::string& text,
                   const cred* opener)
    {
        std::string copy = text;
        return id_map_write_text(ns, opener, kind, copy.data(), copy.size());
    }
    // An opener that holds every capability in ns's parent.
    cred privileged_in_parent(user_namespace* ns)
    {
        cred c = creds.playing;
        c.user_ns = ns->parent;
        c.cap_effective = CAP_FULL_SET;
        return c;
    }
};

struct map_case {
    const char* what;
    const char* text;
    bool privileged;
    long result;  // 0: the whole length
};

const map_case map_cases[] = {
    {"the owner maps its own uid", "0 1000 1\n", false, 0},
    {"leading and inner spaces", "  0   1000   1  \n", false, 0},
    {"no final newline", "0 1000 1", false, 0},
    {"two numbers only", "0 1000\n", true, -EINVAL},
    {"text after the count", "0 1000 1 x\n", true, -EINVAL},
    {"a tab instead of a space", "0\t1000 1\n", true, -EINVAL},
    {"lower id 4294967295", "0 4294967295 1\n", true, -EINVAL},
    {"first id 4294967295", "4294967295 0 1\n", true, -EINVAL},
    {"a range that wraps", "4294967294 0 2\n", true, -EINVAL},
    {"a count of 0", "0 0 0\n", true, -EINVAL},
    {"a number beyond 32 bits", "4294967296 0 1\n", true, -EINVAL},
    {"overlapping local ranges", "0 0 10\n5 100 10\n", true, -EINVAL},
    {"overlapping lower ranges", "0 0 10\n100 5 10\n", true, -EINVAL},
    {"an empty line inside", "0 0 1\n\n1 1 1\n", true, -EINVAL},
    {"no extents", "", true, -EINVAL},
    {"the owner maps another uid", "0 1001 1\n", false, -EPERM},
    {"the owner maps a range", "0 1000 2\n", false, -EPERM},
    {"a privileged writer maps ranges", "0 0 1000\n1000 5000 10\n", true, 0},
};

TEST_F(UserNsTest, UidMapWritesFollowTheSyntaxRangeAndPermissionRules)
{
    for (const map_case& c : map_cases) {
        SCOPED_TRACE(c.what);
        user_namespace* ns = create(&init_user_ns);
        ASSERT_NE(ns, nullptr);
        cred opener = c.privileged ? privileged_in_parent(ns) : *made.back();
        opener.user_ns = ns->parent;
        if (!c.privileged)
            creds.playing.cap_effective = __cap_empty_set;
        long want = c.result ? c.result : long(strlen(c.text));
        EXPECT_EQ(write_map(ns, id_map_kind::uid, c.text, &opener), want);
        // A refused write leaves the map empty; an accepted one cannot be repeated.
        EXPECT_EQ(ns->uid_map.nr_extents == 0, c.result != 0);
        if (!c.result)
            EXPECT_EQ(write_map(ns, id_map_kind::uid, "0 1000 1\n", &opener), -EPERM);
        creds.playing.cap_effective = initial_cred.cap_effective;
    }
}

TEST_F(UserNsTest, TranslationGoesThroughTheMapAndUnmappedIdsShowAsOverflow)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    const cred* owner = made.back();
    cred opener = *owner;
    opener.user_ns = &init_user_ns;
    ASSERT_EQ(write_map(ns, id_map_kind::uid, "0 1000 1\n", &opener), 9);
    EXPECT_EQ(make_kuid(ns, 0).val, 1000u);
    EXPECT_EQ(make_kuid(ns, 1).val, 0xffffffffu);
    EXPECT_EQ(from_kuid(ns, kuid_t{1000}), 0u);
    EXPECT_EQ(from_kuid(ns, kuid_t{0}), 0xffffffffu);
    EXPECT_EQ(from_kuid_munged(ns, kuid_t{0}), 65534u);
    EXPECT_EQ(from_kgid_munged(ns, kgid_t{5}), 65534u);  // no gid map yet

    // The file's line: a reader outside sees the kernel id, one inside sees it through the
    // parent (the same here, the parent being the initial namespace).
    char line[40];
    ASSERT_EQ(id_map_format_line(ns, &init_user_ns, id_map_kind::uid, 0, line, sizeof(line)), 33u);
    EXPECT_STREQ(line, "         0       1000          1\n");
    EXPECT_EQ(id_map_format_line(ns, &init_user_ns, id_map_kind::uid, 1, line, sizeof(line)), 0u);
}

// The initial namespace's translations skip its map: they must give what the map gives,
// -1 (unmapped there too) included, and the munged form still shows -1 as the overflow id.
TEST_F(UserNsTest, TheInitialNamespaceTranslatesAsItsMapDoes)
{
    for (u32 id : {0u, 1u, 1000u, 65534u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu}) {
        EXPECT_EQ(make_kuid(&init_user_ns, id).val, map_id_down(&init_user_ns.uid_map, id)) << id;
        EXPECT_EQ(make_kgid(&init_user_ns, id).val, map_id_down(&init_user_ns.gid_map, id)) << id;
        EXPECT_EQ(from_kuid(&init_user_ns, kuid_t{id}), map_id_up(&init_user_ns.uid_map, id)) << id;
        EXPECT_EQ(from_kgid(&init_user_ns, kgid_t{id}), map_id_up(&init_user_ns.gid_map, id)) << id;
    }
    EXPECT_EQ(from_kuid_munged(&init_user_ns, kuid_t{0xffffffffu}), u32(overflowuid));
    EXPECT_EQ(from_kgid_munged(&init_user_ns, kgid_t{0xffffffffu}), u32(overflowgid));
}

TEST_F(UserNsTest, LargeMapsAreSortedAndSearchedBothWays)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    cred opener = privileged_in_parent(ns);
    // 340 extents of 10 ids, written in descending order: local 10*i, lower 100000 + 20*i.
    std::string text;
    for (int i = 339; i >= 0; i--)
        text += std::to_string(10 * i) + " " + std::to_string(100000 + 20 * i) + " 10\n";
    ASSERT_EQ(write_map(ns, id_map_kind::gid, text, &opener), long(text.size()));
    ASSERT_EQ(ns->gid_map.nr_extents, 340u);
    for (u32 i : {0u, 1u, 170u, 338u, 339u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(make_kgid(ns, 10 * i + 3).val, 100000 + 20 * i + 3);
        EXPECT_EQ(from_kgid(ns, kgid_t{100000 + 20 * i + 9}), 10 * i + 9);
        // The gaps between the lower ranges map to nothing.
        EXPECT_EQ(from_kgid(ns, kgid_t{100000 + 20 * i + 10}), 0xffffffffu);
    }
    EXPECT_EQ(make_kgid(ns, 3400).val, 0xffffffffu);
    // The file lists the extents in local order.
    char line[40];
    ASSERT_NE(id_map_format_line(ns, &init_user_ns, id_map_kind::gid, 0, line, sizeof(line)), 0u);
    EXPECT_STREQ(line, "         0     100000         10\n");

    user_namespace* over = create(&init_user_ns);
    ASSERT_NE(over, nullptr);
    text += "5000 200000 1\n";
    EXPECT_EQ(write_map(over, id_map_kind::gid, text, &opener), -EINVAL);
    EXPECT_EQ(over->gid_map.nr_extents, 0u);
}

TEST_F(UserNsTest, LowerIdsMustLieInOneExtentOfTheParentMap)
{
    user_namespace* parent = create(&init_user_ns);
    ASSERT_NE(parent, nullptr);
    cred top = privileged_in_parent(parent);
    ASSERT_GT(write_map(parent, id_map_kind::uid, "0 100000 100\n100 300000 100\n", &top), 0);
    cred in_parent = creds.playing;
    in_parent.user_ns = parent;
    in_parent.cap_effective = CAP_FULL_SET;
    in_parent.euid = kuid_t{100000};
    in_parent.egid = kgid_t{0};
    // A grandchild created by uid 0 of the parent (kernel uid 100000); its gid 0 must be
    // mapped as well.
    ASSERT_GT(write_map(parent, id_map_kind::gid, "0 0 1\n", &top), 0);
    cred* c = new cred(in_parent);
    c->user_ns = get_user_ns(parent);
    ASSERT_EQ(user_ns_create(c), 0);
    made.push_back(c);
    user_namespace* child = c->user_ns;
    cred opener = in_parent;
    // Local 90..109 of the parent spans two parent extents: refused.
    EXPECT_EQ(write_map(child, id_map_kind::uid, "0 90 20\n", &opener), -EPERM);
    ASSERT_EQ(write_map(child, id_map_kind::uid, "0 100 5\n", &opener), 8);
    // Stored as kernel ids.
    EXPECT_EQ(child->uid_map.extent[0].lower_first, 300000u);
    EXPECT_EQ(make_kuid(child, 2).val, 300002u);
    char line[40];
    // Seen from the initial namespace: the kernel id; from the parent: the parent's id.
    id_map_format_line(child, &init_user_ns, id_map_kind::uid, 0, line, sizeof(line));
    EXPECT_STREQ(line, "         0     300000          5\n");
    id_map_format_line(child, parent, id_map_kind::uid, 0, line, sizeof(line));
    EXPECT_STREQ(line, "         0        100          5\n");
    id_map_format_line(child, child, id_map_kind::uid, 0, line, sizeof(line));
    EXPECT_STREQ(line, "         0        100          5\n");
}

TEST_F(UserNsTest, SetgroupsGatesTheOwnersGidMapAndCannotBeReenabled)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    creds.playing.cap_effective = __cap_empty_set;
    cred opener = *made.back();
    opener.user_ns = &init_user_ns;
    EXPECT_STREQ(proc_setgroups_text(ns), "allow\n");
    EXPECT_EQ(write_map(ns, id_map_kind::gid, "0 1000 1\n", &opener), -EPERM);

    auto sg_write = [&](const char* text) {
        s64 pos = 0;
        return proc_setgroups_write(ns, reinterpret_cast<const char __user*>(text), strlen(text), &pos);
    };
    EXPECT_EQ(sg_write("maybe\n"), -EINVAL);
    EXPECT_EQ(sg_write("denyx"), -EINVAL);
    EXPECT_EQ(sg_write("deny   \n"), -EINVAL);  // more than 7 bytes
    EXPECT_EQ(sg_write("deny\n"), 5);
    EXPECT_STREQ(proc_setgroups_text(ns), "deny\n");
    EXPECT_FALSE(user_ns_setgroups_permitted(ns));
    EXPECT_EQ(write_map(ns, id_map_kind::gid, "0 1000 1\n", &opener), 9);
    EXPECT_EQ(sg_write("allow\n"), -EPERM);
    EXPECT_EQ(sg_write("deny\n"), -EPERM);  // the gid map is written
    EXPECT_FALSE(user_ns_setgroups_permitted(ns));
}

TEST_F(UserNsTest, ProjectMapsNeedNoCapability)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    creds.playing.cap_effective = __cap_empty_set;
    cred opener = *made.back();
    opener.user_ns = &init_user_ns;
    EXPECT_EQ(write_map(ns, id_map_kind::projid, "0 0 100\n", &opener), 8);
    EXPECT_EQ(make_kprojid(ns, 7).val, 7u);
    EXPECT_EQ(from_kprojid_munged(ns, kprojid_t{500}), 65534u);
}

TEST_F(UserNsTest, NestingStopsBelowLevel33)
{
    user_namespace* ns = &init_user_ns;
    for (int level = 1; level <= 33; level++) {
        SCOPED_TRACE(level);
        int err;
        user_namespace* child = create(ns, &err);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(child->level, level);
        cred opener = privileged_in_parent(child);
        ASSERT_GT(write_map(child, id_map_kind::uid, "0 0 100000\n", &opener), 0);
        ASSERT_GT(write_map(child, id_map_kind::gid, "0 0 100000\n", &opener), 0);
        EXPECT_TRUE(current_in_userns(&init_user_ns));
        ns = child;
    }
    int err;
    EXPECT_EQ(create(ns, &err), nullptr);
    EXPECT_EQ(err, -ENOSPC);
    // Every level is counted in the initial namespace against its limit.
    EXPECT_EQ(ucount_read(&init_user_ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES),
              user_count_before + 33);
}

TEST_F(UserNsTest, CreationNeedsTheOwnerMappedInTheParent)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    int err;
    EXPECT_EQ(create(ns, &err), nullptr);  // uid 1000 has no id inside ns yet
    EXPECT_EQ(err, -EPERM);
    EXPECT_EQ(ucount_read(ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES), 0);
}

TEST_F(UserNsTest, EveryAncestorsLimitBinds)
{
    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = user_count_before;
    int err;
    EXPECT_EQ(create(&init_user_ns, &err), nullptr);
    EXPECT_EQ(err, -ENOSPC);

    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = user_count_before + 1;
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    cred opener = privileged_in_parent(ns);
    ASSERT_GT(write_map(ns, id_map_kind::uid, "0 0 100000\n", &opener), 0);
    ASSERT_GT(write_map(ns, id_map_kind::gid, "0 0 100000\n", &opener), 0);
    // A child's own limit above its parent's does not lift the parent's.
    ns->ucount_max[UCOUNT_USER_NAMESPACES] = 100;
    EXPECT_EQ(create(ns, &err), nullptr);
    EXPECT_EQ(err, -ENOSPC);
    // The failed attempt left no count behind at either level.
    EXPECT_EQ(ucount_read(ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES), 0);
    EXPECT_EQ(ucount_read(&init_user_ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES),
              user_count_before + 1);
    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = UCOUNT_LIMIT_MAX;
    EXPECT_NE(create(ns), nullptr);
    EXPECT_EQ(ucount_read(ns, kuid_t{OWNER}, UCOUNT_USER_NAMESPACES), 1);
}

TEST_F(UserNsTest, FreshCredentialsHoldEveryCapabilityInTheNewNamespace)
{
    cred* c = owner_cred(&init_user_ns);
    c->cap_bset = __cap_empty_set;
    c->securebits = 0x2f;
    ASSERT_EQ(user_ns_create(c), 0);
    made.push_back(c);
    EXPECT_EQ(c->user_ns->parent, &init_user_ns);
    EXPECT_EQ(c->user_ns->owner.val, OWNER);
    EXPECT_EQ(c->securebits, 0u);
    EXPECT_TRUE(cap_raised(c->cap_effective, CAP_SYS_ADMIN));
    EXPECT_TRUE(cap_raised(c->cap_bset, CAP_SETUID));
    EXPECT_TRUE(cap_isclear(c->cap_inheritable));
    // The creator, back in the parent, holds every capability in the child.
    EXPECT_EQ(cap_capable_cred(c, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
    cred outside = *c;
    outside.user_ns = &init_user_ns;
    outside.cap_effective = __cap_empty_set;
    EXPECT_EQ(cap_capable_cred(&outside, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
    outside.euid = kuid_t{OWNER + 1};
    EXPECT_EQ(cap_capable_cred(&outside, c->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
}

// ---- pid namespaces ----

TEST_F(UserNsTest, PidNamespacesNestOnceFromTheActiveOneAndAreUncountedWhenFreed)
{
    pid_namespace* active = task_active_pid_ns(current);
    ASSERT_NE(active, nullptr);
    int before = ucount_read(&init_user_ns, current_euid(), UCOUNT_PID_NAMESPACES);

    EXPECT_EQ(pid_ns_copy(0, &init_user_ns, active), active);
    put_pid_ns(active);

    pid_namespace* child = pid_ns_copy(CLONE_NEWPID, &init_user_ns, active);
    ASSERT_FALSE(IS_ERR(child));
    EXPECT_EQ(child->level, active->level + 1);
    EXPECT_EQ(child->parent, active);
    EXPECT_EQ(child->pid_in_use, PIDNS_ADDING);
    EXPECT_TRUE(pid_ns_is_descendant(child, active));
    EXPECT_FALSE(pid_ns_is_descendant(active, child));
    EXPECT_EQ(ucount_read(&init_user_ns, current_euid(), UCOUNT_PID_NAMESPACES), before + 1);
    // The namespace for children is no longer the caller's own.
    EXPECT_EQ(PTR_ERR(pid_ns_copy(CLONE_NEWPID, &init_user_ns, child)), -EINVAL);

    put_pid_ns(child);
    settle();
    EXPECT_EQ(ucount_read(&init_user_ns, current_euid(), UCOUNT_PID_NAMESPACES), before);
}

TEST_F(UserNsTest, PidNamespaceOwnerMustBeBelowTheParentsOwner)
{
    user_namespace* ns = create(&init_user_ns);
    ASSERT_NE(ns, nullptr);
    pid_namespace* active = task_active_pid_ns(current);
    pid_namespace* child = pid_ns_copy(CLONE_NEWPID, ns, active);
    ASSERT_FALSE(IS_ERR(child));
    EXPECT_EQ(pidns_operations.owner(&child->ns), ns);
    put_pid_ns(child);
    settle();

    init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] = 0;
    EXPECT_EQ(PTR_ERR(pid_ns_copy(CLONE_NEWPID, &init_user_ns, active)), -ENOSPC);
}

TEST_F(UserNsTest, RebootRequestsOutsideTheInitialNamespaceNeedAKnownCommand)
{
    EXPECT_EQ(pid_ns_reboot_reaper(&init_pid_ns, 0x01234567u), 0);
    pid_namespace* child = pid_ns_copy(CLONE_NEWPID, &init_user_ns, task_active_pid_ns(current));
    ASSERT_FALSE(IS_ERR(child));
    for (unsigned cmd : {0u, 0x89ABCDEFu, 0xFEDC4321u}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(pid_ns_reboot_reaper(child, cmd), -EINVAL);
        EXPECT_EQ(child->reboot, 0);
    }
    put_pid_ns(child);
    settle();
}

}  // namespace
