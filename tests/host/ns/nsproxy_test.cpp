// The namespace set: sharing and copying at fork by clone flags, unshare and setns with their
// permission and flag checks, reference counts of sets and UTS namespaces, and the "kernel"
// sysctl files of the UTS strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host_alloc.h>
#include <net/net_namespace.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <varnu/err.h>
#include <varnu/fd_table.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/rcupdate.h>
#include <varnu/radix-tree.h>
#include <varnu/pid_namespace.h>
#include <varnu/start.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/utsname.h>



// Whether the current task holds its capabilities: it plays the initial credentials, with or
// without their effective set.
namespace nstest {
struct admin_switch {
    varnu::host::cred_scope* scope = nullptr;
    admin_switch& operator=(bool on)
    {
        scope->playing.cap_effective = on ? varnu::initial_cred.cap_effective : varnu::__cap_empty_set;
        return *this;
    }
};
admin_switch admin;
}

using namespace varnu;
using varnu::host::alloc_fail_after;

namespace {

int uts_count() { return ucount_read(&init_user_ns, current_euid(), UCOUNT_UTS_NAMESPACES); }

class NsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (!done) {
            nsproxy_cache_init();
            uts_ns_cache_init();
            ASSERT_EQ(net_ns_init(), 0);
            pid_ns_cache_init();
            // The boot task's pid record: the caller's active pid namespace.
            if (!init_task.thread_pid) {
                radix_tree_cache_init();
                pid_boot_init();
            }
            done = true;
        }
    }
    int init_set_count, init_uts_count, uts_namespaces, inums;
    host::cred_scope creds;
    void SetUp() override
    {
        nstest::admin.scope = &creds;
        nstest::admin = true;
        ASSERT_EQ(current, &init_task);
        ASSERT_EQ(current->nsproxy, &init_nsproxy);
        init_set_count = atomic_read(&init_nsproxy.count);
        init_uts_count = atomic_read(&init_uts_ns.count.refs);
        uts_namespaces = uts_count();
        inums = host::nsfs_inums_live();
    }
    void TearDown() override
    {
        alloc_fail_after = -1;
        nstest::admin = true;
        if (current->nsproxy != &init_nsproxy) {
            get_nsproxy(&init_nsproxy);
            nsproxy_switch(current, &init_nsproxy);
        }
        // Network namespaces released by the case are cleaned up (no workqueue runs here).
        net_cleanup_batch();
        // Everything made by a test is gone again, and the initial records hold their counts.
        EXPECT_EQ(atomic_read(&init_nsproxy.count), init_set_count);
        EXPECT_EQ(atomic_read(&init_uts_ns.count.refs), init_uts_count);
        EXPECT_EQ(uts_count(), uts_namespaces);
        EXPECT_EQ(host::nsfs_inums_live(), inums);
        EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
    }
    // A child being forked: the parent's record copied, so it points at the parent's set.
    task_struct* new_child()
    {
        auto* p = new task_struct{};
        p->nsproxy = current->nsproxy;
        p->fs = current->fs;
        p->cred = p->real_cred = current->cred;
        spin_lock_init(&p->alloc_lock);
        return p;
    }
    void end_child(task_struct* p)
    {
        nsproxy_drop_for_exit(p);
        EXPECT_EQ(p->nsproxy, nullptr);
        delete p;
    }
};

struct fork_case {
    const char* what;
    unsigned long flags;
    bool admin;
    int result;
    bool shares_set;
    bool new_uts;
};

const fork_case fork_cases[] = {
    {"no flags", 0, false, 0, true, false},
    {"sharing flags only", CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND, false, 0, true, false},
    {"a new user namespace is not the set's", CLONE_NEWUSER, false, 0, true, false},
    {"new UTS", CLONE_NEWUTS, true, 0, false, true},
    {"new UTS unprivileged", CLONE_NEWUTS, false, -EPERM, false, false},
    {"new IPC with shared semaphore undo", CLONE_NEWIPC | CLONE_SYSVSEM, true, -EINVAL, false, false},
    {"new UTS and network namespaces", CLONE_NEWUTS | CLONE_NEWNET, true, 0, false, true},
    {"new network namespace unprivileged", CLONE_NEWNET, false, -EPERM, false, false},
    {"new mount namespace before the initial one exists", CLONE_NEWNS, true, -EINVAL, false, false},
};

TEST_F(NsTest, ForkSharesOrCopiesTheSetByCloneFlags)
{
    for (const fork_case& c : fork_cases) {
        SCOPED_TRACE(c.what);
        nstest::admin = c.admin;
        task_struct* p = new_child();
        int before = atomic_read(&init_nsproxy.count);
        EXPECT_EQ(nsproxy_copy_for_fork(c.flags, p), c.result);
        if (c.result != 0) {
            // A failed fork leaves the parent's set as it was; the child still points at it
            // without a count of its own.
            EXPECT_EQ(atomic_read(&init_nsproxy.count), before);
            EXPECT_EQ(uts_count(), uts_namespaces);
            p->nsproxy = nullptr;
            delete p;
            continue;
        }
        if (c.shares_set) {
            EXPECT_EQ(p->nsproxy, &init_nsproxy);
            EXPECT_EQ(atomic_read(&init_nsproxy.count), before + 1);
        } else {
            EXPECT_NE(p->nsproxy, &init_nsproxy);
            EXPECT_EQ(atomic_read(&p->nsproxy->count), 1);
            EXPECT_EQ(atomic_read(&init_nsproxy.count), before);
        }
        if (c.new_uts) {
            uts_namespace* u = p->nsproxy->uts_ns;
            EXPECT_NE(u, &init_uts_ns);
            EXPECT_EQ(0, memcmp(&u->name, &init_uts_ns.name, sizeof(uts_names)));
            EXPECT_EQ(u->ns.ops, &utsns_operations);
            EXPECT_EQ(uts_count(), uts_namespaces + 1);
        } else {
            EXPECT_EQ(p->nsproxy->uts_ns, &init_uts_ns);
        }
        end_child(p);
    }
}

// A new set that shares its UTS namespace counts it once more, and freeing the set gives
// that count back; a private namespace lives as long as its last holder.
TEST_F(NsTest, SetsAndUtsNamespacesAreCounted)
{
    nsproxy* a = nsproxy_create_new(0, current, current_user_ns(), nullptr);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a->uts_ns, &init_uts_ns);
    EXPECT_EQ(atomic_read(&init_uts_ns.count.refs), init_uts_count + 1);
    put_nsproxy(a);
    EXPECT_EQ(atomic_read(&init_uts_ns.count.refs), init_uts_count);

    uts_namespace* u = uts_ns_copy(CLONE_NEWUTS, current_user_ns(), &init_uts_ns);
    ASSERT_FALSE(IS_ERR(u));
    EXPECT_EQ(host::nsfs_inums_live(), inums + 1);
    uts_namespace* same = uts_ns_copy(0, current_user_ns(), u);
    EXPECT_EQ(same, u);
    EXPECT_EQ(atomic_read(&u->count.refs), 2);
    put_uts_ns(same);
    EXPECT_EQ(uts_count(), uts_namespaces + 1);
    put_uts_ns(u);  // the last: uncounted, number released, freed (ASan sees a double free)
}

// Every failure of a UTS copy returns its error and leaves nothing counted or allocated. The
// creator's count record comes first: without it the count cannot be taken (-ENOSPC).
TEST_F(NsTest, FailedUtsCopyUndoesWhatItDid)
{
    alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(uts_ns_copy(CLONE_NEWUTS, current_user_ns(), &init_uts_ns)), -ENOSPC);
    alloc_fail_after = 1;
    EXPECT_EQ(PTR_ERR(uts_ns_copy(CLONE_NEWUTS, current_user_ns(), &init_uts_ns)), -ENOMEM);
    alloc_fail_after = -1;
    EXPECT_EQ(uts_count(), uts_namespaces);

    // The set's own record, then the count record, then the UTS copy failing: each undone.
    for (int n : {0, 1, 2}) {
        SCOPED_TRACE(n);
        alloc_fail_after = n;
        EXPECT_EQ(ksys_unshare(CLONE_NEWUTS), n == 1 ? -ENOSPC : -ENOMEM);
        alloc_fail_after = -1;
        EXPECT_EQ(current->nsproxy, &init_nsproxy);
        EXPECT_EQ(uts_count(), uts_namespaces);
    }
}

// ---- the sysctl files ----

const sysctl_table* entry(const char* name)
{
    for (const sysctl_table* t = uts_kern_table; t->procname; t++)
        if (strcmp(t->procname, name) == 0)
            return t;
    return nullptr;
}

int sysctl_write(const char* name, const std::string& text, s64 pos = 0)
{
    const sysctl_table* t = entry(name);
    size_t len = text.size();
    return t->proc_handler(t, 1, const_cast<char*>(text.data()), &len, &pos);
}

std::string sysctl_read(const char* name, size_t size = 100, s64 pos = 0)
{
    const sysctl_table* t = entry(name);
    char buf[128] = {};
    size_t len = size;
    s64 start = pos;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    EXPECT_EQ(pos, start + s64(len));
    return std::string(buf, len);
}

TEST_F(NsTest, SysctlTableHasTheFiveStringsInOrder)
{
    const char* names[] = {"ostype", "osrelease", "version", "hostname", "domainname"};
    const unsigned modes[] = {0444, 0444, 0444, 0644, 0644};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(uts_kern_table[i].procname, names[i]);
        EXPECT_EQ(uts_kern_table[i].mode, modes[i]);
        EXPECT_EQ(uts_kern_table[i].maxlen, 65);
        EXPECT_EQ(uts_kern_table[i].poll != nullptr, i >= 3);
    }
    EXPECT_EQ(uts_kern_table[5].procname, nullptr);
    EXPECT_EQ(sysctl_read("ostype"), "Varnu\n");
    EXPECT_EQ(sysctl_read("hostname"), "(none)\n");
}

struct write_case {
    const char* what;
    std::string old_value;
    std::string text;
    s64 pos;
    int result;
    std::string stored;
};

TEST_F(NsTest, HostnameWritesStoreTruncateAndKeepThePrefix)
{
    const write_case cases[] = {
        {"plain", "(none)", "router", 0, 0, "router"},
        {"newline ends the name", "(none)", "router\nrest", 0, 0, "router"},
        {"NUL ends the name", "(none)", std::string("ab\0cd", 5), 0, 0, "ab"},
        {"70 bytes keep 64", "(none)", std::string(70, 'x'), 0, 0, std::string(64, 'x')},
        {"exactly 64", "(none)", std::string(64, 'y'), 0, 0, std::string(64, 'y')},
        {"at an offset keeps what is before it", "gateway", "ar", 4, 0, "gatear"},
        {"at the end appends", "gate", "way", 4, 0, "gateway"},
        {"an offset near the end is bounded by the field", std::string(60, 'a'), "bcdefgh", 60, 0,
         std::string(60, 'a') + "bcde"},
        {"beyond the end is taken and dropped", "gate", "x", 6, 0, "gate"},
        {"an empty write changes nothing", "gate", "", 0, 0, "gate"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        strcpy(init_uts_ns.name.nodename, c.old_value.c_str());
        EXPECT_EQ(sysctl_write("hostname", c.text, c.pos), c.result);
        EXPECT_EQ(std::string(init_uts_ns.name.nodename), c.stored);
        EXPECT_EQ(init_uts_ns.name.nodename[64], '\0');
        // The neighbouring string is never touched.
        EXPECT_STREQ(init_uts_ns.name.release, VARNU_RELEASE);
    }
    strcpy(init_uts_ns.name.nodename, "(none)");

    // The domain name is its own field.
    EXPECT_EQ(sysctl_write("domainname", "example"), 0);
    EXPECT_STREQ(init_uts_ns.name.domainname, "example");
    EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
    strcpy(init_uts_ns.name.domainname, "(none)");
}

TEST_F(NsTest, ReadsFromAnOffsetAndIntoShortBuffers)
{
    EXPECT_EQ(sysctl_read("ostype", 100, 2), "rnu\n");
    EXPECT_EQ(sysctl_read("ostype", 3, 0), "Var");  // no room for the newline
    EXPECT_EQ(sysctl_read("ostype", 5, 0), "Varnu");
    EXPECT_EQ(sysctl_read("ostype", 100, 5), "\n");  // at the end: the newline
    EXPECT_EQ(sysctl_read("ostype", 100, 6), "");    // past it: nothing
    EXPECT_EQ(sysctl_read("ostype", 100, 500), "");
    EXPECT_EQ(sysctl_read("ostype", 0, 0), "");
}

// A write raises the entry's poll event and wakes its pollers; so does the notification that
// sethostname sends.
TEST_F(NsTest, HostnameChangesNotifyPollers)
{
    sysctl_poll* hp = uts_kern_table[UTS_PROC_HOSTNAME].poll;
    sysctl_poll* dp = uts_kern_table[UTS_PROC_DOMAINNAME].poll;
    int h = atomic_read(&hp->event), d = atomic_read(&dp->event);
    EXPECT_EQ(sysctl_write("hostname", "n1"), 0);
    EXPECT_EQ(atomic_read(&hp->event), h + 1);
    EXPECT_EQ(atomic_read(&dp->event), d);
    uts_sysctl_notify(UTS_PROC_DOMAINNAME);
    EXPECT_EQ(atomic_read(&dp->event), d + 1);
    uts_sysctl_notify(UTS_PROC_OSTYPE);  // not polled: nothing to wake, no fault
    uts_sysctl_notify(9);
    // A refused write notifies nobody.
    std::string text = "x";
    host::user_unreadable = text.data();
    host::user_unreadable_len = text.size();
    const sysctl_table* t = &uts_kern_table[UTS_PROC_HOSTNAME];
    size_t len = text.size();
    s64 pos = 0;
    EXPECT_EQ(t->proc_handler(t, 1, text.data(), &len, &pos), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(atomic_read(&hp->event), h + 1);
    strcpy(init_uts_ns.name.nodename, "(none)");
}

// ---- unshare and setns ----

TEST_F(NsTest, UnshareUtsGivesAPrivateCopyAndLeavesTheParentsStrings)
{
    EXPECT_EQ(sysctl_write("hostname", "parent"), 0);
    ASSERT_EQ(ksys_unshare(CLONE_NEWUTS), 0);
    nsproxy* mine = current->nsproxy;
    ASSERT_NE(mine, &init_nsproxy);
    EXPECT_STREQ(utsname()->nodename, "parent");  // copied
    EXPECT_EQ(sysctl_write("hostname", "child"), 0);
    EXPECT_STREQ(utsname()->nodename, "child");
    EXPECT_STREQ(mine->uts_ns->name.nodename, "child");
    EXPECT_STREQ(init_uts_ns.name.nodename, "parent");
    strcpy(init_uts_ns.name.nodename, "(none)");
}

TEST_F(NsTest, UnshareChecksFlagsAndPrivilege)
{
    struct {
        const char* what;
        unsigned long flags;
        bool admin;
        long result;
        bool new_set;
    } cases[] = {
        {"nothing", 0, false, 0, false},
        {"an unshared descriptor table", CLONE_FILES, false, 0, false},
        {"the thread flags of a single-threaded process", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, false, 0, false},
        {"UTS without the capability", CLONE_NEWUTS, false, -EPERM, false},
        {"a flag unshare does not know", CLONE_SETTLS, true, -EINVAL, false},
        {"the exit signal byte", 17, true, -EINVAL, false},
        {"a network namespace", CLONE_NEWNET, true, 0, true},
        {"UTS", CLONE_NEWUTS, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nstest::admin = c.admin;
        EXPECT_EQ(ksys_unshare(c.flags), c.result);
        EXPECT_EQ(current->nsproxy != &init_nsproxy, c.new_set);
        if (current->nsproxy != &init_nsproxy) {
            get_nsproxy(&init_nsproxy);
            nsproxy_switch(current, &init_nsproxy);
        }
    }
}

// A descriptor table shared with another task is replaced by a private copy; the other
// user keeps the original.
TEST_F(NsTest, UnshareFilesCopiesASharedTable)
{
    static bool cache_made = [] {
        files_table_cache_init();
        return true;
    }();
    (void)cache_made;
    files_table* saved = current->files;
    files_table* shared = alloc_files_table();
    ASSERT_NE(shared, nullptr);
    atomic_inc(&shared->count);  // the other task's use
    current->files = shared;
    EXPECT_EQ(ksys_unshare(CLONE_FILES), 0);
    files_table* mine = current->files;
    EXPECT_NE(mine, shared);
    EXPECT_EQ(atomic_read(&shared->count), 1);
    EXPECT_EQ(atomic_read(&mine->count), 1);
    // Unshared already: nothing changes.
    EXPECT_EQ(ksys_unshare(CLONE_FILES), 0);
    EXPECT_EQ(current->files, mine);
    current->files = saved;
    put_files_table(mine);
    put_files_table(shared);
}

// A new pid namespace goes into the new set as the namespace for children; when its copy
// fails after the UTS copy was made, the UTS copy goes too.
TEST_F(NsTest, UnsharePidMakesTheNamespaceForChildrenAndUnwindsOnFailure)
{
    pid_namespace* active = task_active_pid_ns(current);
    ASSERT_NE(active, nullptr);
    int pid_namespaces = ucount_read(&init_user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    ASSERT_EQ(ksys_unshare(CLONE_NEWPID), 0);
    pid_namespace* child = current->nsproxy->pid_ns_for_children;
    ASSERT_NE(current->nsproxy, &init_nsproxy);
    EXPECT_EQ(child->parent, active);
    EXPECT_EQ(task_active_pid_ns(current), active);  // the caller stays where it is
    EXPECT_EQ(ksys_unshare(CLONE_NEWPID), -EINVAL);
    get_nsproxy(&init_nsproxy);
    nsproxy_switch(current, &init_nsproxy);
    rcu_barrier();
    EXPECT_EQ(ucount_read(&init_user_ns, current_euid(), UCOUNT_PID_NAMESPACES), pid_namespaces);

    int saved = init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES];
    init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] = 0;
    EXPECT_EQ(ksys_unshare(CLONE_NEWUTS | CLONE_NEWPID), -ENOSPC);
    init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] = saved;
    EXPECT_EQ(current->nsproxy, &init_nsproxy);
    // TearDown checks that the UTS copy and its inode number are gone.
}

class SetnsTest : public NsTest {
protected:
    uts_namespace* other = nullptr;
    void SetUp() override
    {
        NsTest::SetUp();
        other = uts_ns_copy(CLONE_NEWUTS, current_user_ns(), &init_uts_ns);
        ASSERT_FALSE(IS_ERR(other));
        strcpy(other->name.nodename, "other");
    }
    void TearDown() override
    {
        EXPECT_EQ(atomic_read(&other->count.refs), current->nsproxy->uts_ns == other ? 2 : 1);
        if (current->nsproxy != &init_nsproxy) {
            get_nsproxy(&init_nsproxy);
            nsproxy_switch(current, &init_nsproxy);
        }
        put_uts_ns(other);
        NsTest::TearDown();
    }
    // setns with the namespace of an open file, which holds its own reference and is
    // released whatever the result.
    long setns_from_file(int type)
    {
        get_uts_ns(other);
        int err = nsproxy_setns_install(&other->ns, type);
        other->ns.ops->put(&other->ns);
        return err;
    }
};

TEST_F(SetnsTest, MovesIntoTheNamespaceOfTheFile)
{
    ASSERT_EQ(setns_from_file(int(CLONE_NEWUTS)), 0);
    EXPECT_EQ(current->nsproxy->uts_ns, other);
    EXPECT_STREQ(utsname()->nodename, "other");
    // The new set is a copy: the old one was only released.
    EXPECT_EQ(atomic_read(&current->nsproxy->count), 1);
    EXPECT_EQ(atomic_read(&init_nsproxy.count), init_set_count - 1);
}

TEST_F(SetnsTest, TypeZeroAcceptsAnyKind)
{
    ASSERT_EQ(setns_from_file(0), 0);
    EXPECT_EQ(current->nsproxy->uts_ns, other);
}

TEST_F(SetnsTest, RefusalsLeaveTheSetAndReleaseTheFile)
{
    EXPECT_EQ(setns_from_file(int(CLONE_NEWIPC)), -EINVAL);
    EXPECT_EQ(current->nsproxy, &init_nsproxy);
    nstest::admin = false;
    EXPECT_EQ(setns_from_file(int(CLONE_NEWUTS)), -EPERM);
    EXPECT_EQ(current->nsproxy, &init_nsproxy);
    EXPECT_EQ(ksys_setns(4, 0), -EBADF);  // no descriptor names a namespace yet
    // The other namespace holds only the test's reference (checked in TearDown).
}

// The "net" kind: a task's namespace through its file, setns into another one (needing the
// capability), and back; the references balance.
TEST_F(NsTest, NetKindGetAndSetns)
{
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_STREQ(netns_operations.name, "net");
    EXPECT_EQ(netns_operations.kind, int(CLONE_NEWNET));
    ns_header* mine = netns_operations.get(current);
    ASSERT_EQ(mine, &init_net.ns);
    netns_operations.put(mine);

    nstest::admin = false;
    get_net(other);
    EXPECT_EQ(nsproxy_setns_install(&other->ns, int(CLONE_NEWNET)), -EPERM);
    netns_operations.put(&other->ns);
    EXPECT_EQ(current->nsproxy, &init_nsproxy);
    nstest::admin = true;
    get_net(other);
    EXPECT_EQ(nsproxy_setns_install(&other->ns, int(CLONE_NEWNET)), 0);
    netns_operations.put(&other->ns);
    EXPECT_EQ(current->nsproxy->net_ns, other);
    EXPECT_EQ(netns_operations.owner(&other->ns), current_user_ns());
    EXPECT_EQ(refcount_read(&other->count), 2u) << "the test's and the set's";
    get_nsproxy(&init_nsproxy);
    nsproxy_switch(current, &init_nsproxy);
    EXPECT_EQ(refcount_read(&other->count), 1u);
    put_net(other);  // cleaned up by the fixture
}

// The namespace-file "get" of a task that has dropped its set gives none.
TEST_F(NsTest, UtsKindGetFollowsTheTasksSet)
{
    task_struct* p = new_child();
    ASSERT_EQ(nsproxy_copy_for_fork(CLONE_NEWUTS, p), 0);
    ns_header* got = utsns_operations.get(p);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, &p->nsproxy->uts_ns->ns);
    EXPECT_EQ(utsns_operations.owner(got), current_user_ns());
    EXPECT_EQ(utsns_operations.parent, nullptr);
    nsproxy_drop_for_exit(p);
    EXPECT_EQ(utsns_operations.get(p), nullptr);
    // The namespace outlives the set while the file holds it.
    EXPECT_EQ(uts_count(), uts_namespaces + 1);
    utsns_operations.put(got);
    delete p;
}

}  // namespace
