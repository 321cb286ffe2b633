// The process-information calls: nice values over the three selectors, process groups and
// sessions, limits in their three record forms, usage, the system names and their
// personality overrides, the file-creation mask.
#include "proc_tree.h"

#include <string>

#include <host_console.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <varnu/file.h>
#include <varnu/sched_policy.h>
#include <varnu/start.h>
#include <varnu/sys.h>
#include <varnu/task_fs_info.h>
#include <varnu/utsname.h>

#include "../../../kernel/sys_internal.h"

namespace varnu::procsvc_test {
namespace {

struct SysTest : proc_tree {
    std::vector<std::unique_ptr<cred>> creds;

    // `t` runs as another user from now on. The record is the test's: the task's final free
    // drops two references from it without ever freeing it.
    void run_as_user(task_struct* t, u32 uid)
    {
        auto c = std::make_unique<cred>(initial_cred);
        atomic_set(&c->usage, 1000);
        c->uid = c->euid = c->suid = c->fsuid = {uid};
        put_cred(t->real_cred);
        put_cred(t->cred);
        t->real_cred = t->cred = c.get();
        creds.push_back(std::move(c));
    }

    static void first_process_limits(task_struct* t)
    {
        memcpy(t->signal->rlim, init_signals.rlim, sizeof(init_signals.rlim));
    }
};

// The old numeric sysctl call: always ENOSYS after its arguments are checked; the first use
// of a name is reported with the program, the kernel version query never.
TEST_F(SysTest, DeprecatedSysctlCallFailsAndReportsEachNameOnce)
{
    host::sysctl_binary_reset();
    struct args_record {
        int* name;
        int nlen;
        void* oldval;
        u32* oldlenp;
        void* newval;
        u32 newlen;
        u32 unused[4];
    };
    std::string log;
    host::console_capture capture(&log);
    int version[] = {1, 4}, hostname[] = {1, 7, 3};
    u32 oldlen = 77;
    char old[8];
    args_record a{version, 2, old, &oldlen, nullptr, 0, {}};
    EXPECT_EQ(sys__sysctl(&a), -ENOSYS);
    EXPECT_EQ(oldlen, 77u) << "the length goes back as it came";
    EXPECT_EQ(log, "") << "the version query is never reported";

    a = {hostname, 3, nullptr, nullptr, nullptr, 0, {}};
    EXPECT_EQ(sys__sysctl(&a), -ENOSYS);
    EXPECT_EQ(sys__sysctl(&a), -ENOSYS);
    EXPECT_EQ(log, std::string("warning: process `") + current->comm +
                       "' used the deprecated sysctl system call with 1.7.3.\n")
        << "one report for two calls";

    a = {nullptr, 11, nullptr, nullptr, nullptr, 0, {}};
    EXPECT_EQ(sys__sysctl(&a), -ENOTDIR) << "a long name is refused before it is read";
    a = {hostname, 3, old, nullptr, nullptr, 0, {}};
    EXPECT_EQ(sys__sysctl(&a), -EFAULT) << "an old value needs its length";
}

TEST_F(SysTest, NiceValuesAreClampedAndReportedAsTwentyMinusNice)
{
    task_struct* t = spawn(reaper);
    EXPECT_EQ(as(t, [] { return sys_setpriority(PRIO_PROCESS, 0, 100); }), 0);
    EXPECT_EQ(task_nice(t), 19);
    EXPECT_EQ(as(t, [] { return sys_getpriority(PRIO_PROCESS, 0); }), 1);
    EXPECT_EQ(as(t, [&] { return sys_setpriority(PRIO_PROCESS, t->pid, -100); }), 0);
    EXPECT_EQ(task_nice(t), -20);
    EXPECT_EQ(as(t, [] { return sys_getpriority(PRIO_PROCESS, 0); }), 40);

    struct {
        int which, who;
        long expect;
    } errors[] = {{3, 0, -EINVAL}, {-1, 0, -EINVAL}, {PRIO_PROCESS, 99997, -ESRCH}, {PRIO_PGRP, 99997, -ESRCH},
                  {PRIO_USER, 4321, -ESRCH}};
    for (auto& e : errors) {
        EXPECT_EQ(as(t, [&] { return sys_getpriority(e.which, e.who); }), e.expect) << e.which << " " << e.who;
        EXPECT_EQ(as(t, [&] { return sys_setpriority(e.which, e.who, 0); }), e.expect) << e.which << " " << e.who;
    }
}

TEST_F(SysTest, AGroupWithARefusedMemberReportsTheRefusalButChangesTheOthers)
{
    task_struct* caller = spawn(reaper);
    task_struct* a = spawn(caller);
    pid* group = a->thread_pid;
    pid_relink_task(a, PIDTYPE_PGID, group);
    task_struct* b = spawn(caller, group);
    run_as_user(b, 1000);
    host_current_task = caller;
    host::cred_scope unprivileged;
    unprivileged.unprivileged();

    EXPECT_EQ(sys_setpriority(PRIO_PGRP, pid_nr(group), 5), -EPERM);
    EXPECT_EQ(task_nice(a), 5) << "the allowed member changed";
    EXPECT_EQ(task_nice(b), 0) << "the refused one did not";
    // Raising the priority again needs the scheduler's permission as well.
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, a->pid, 0), -EACCES);
    EXPECT_EQ(task_nice(a), 5);
    EXPECT_EQ(sys_getpriority(PRIO_PGRP, pid_nr(group)), 20) << "the highest priority of the group";
    EXPECT_EQ(sys_getpriority(PRIO_USER, 1000), -ESRCH) << "a user without a record matches nothing";
}

TEST_F(SysTest, SetpgidChecksTheTaskTheGroupAndTheSession)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    task_struct* executed = spawn(parent);
    executed->flags &= ~PF_FORKNOEXEC;
    task_struct* stranger = spawn(reaper);  // its own group and session
    task_struct* elsewhere = spawn(parent, stranger->thread_pid, stranger->thread_pid);

    struct {
        const char* name;
        int pid, pgid;
        long expect;
    } cases[] = {
        {"negative group", child->pid, -1, -EINVAL},
        {"unknown task", 99996, 0, -ESRCH},
        {"not a child", stranger->pid, 0, -ESRCH},
        {"child after exec", executed->pid, 0, -EACCES},
        {"child in another session", elsewhere->pid, 0, -EPERM},
        {"group that does not exist", child->pid, 99995, -EPERM},
        {"group of another session", child->pid, stranger->pid, -EPERM},
    };
    for (auto& c : cases)
        EXPECT_EQ(as(parent, [&] { return sys_setpgid(c.pid, c.pgid); }), c.expect) << c.name;

    EXPECT_EQ(as(parent, [&] { return sys_setpgid(child->pid, 0); }), 0);
    EXPECT_EQ(as(parent, [&] { return sys_getpgid(child->pid); }), child->pid);
    EXPECT_EQ(as(child, [] { return sys_getpgrp(); }), child->pid);
    // And back into the parent's group, which is in the same session.
    EXPECT_EQ(as(parent, [&] { return sys_setpgid(child->pid, pid_nr(pgrp_of(parent))); }), 0);
    EXPECT_EQ(pgrp_of(child), pgrp_of(parent));
    EXPECT_EQ(as(parent, [] { return sys_getpgid(99996); }), -ESRCH);
}

TEST_F(SysTest, SetsidMakesANewSessionUnlessTheCallerLeadsAGroup)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    EXPECT_EQ(as(parent, [] { return sys_setsid(); }), -EPERM) << "a group leader";
    EXPECT_EQ(as(child, [] { return sys_setsid(); }), child->pid);
    EXPECT_TRUE(child->signal->leader);
    EXPECT_EQ(as(child, [] { return sys_getsid(0); }), child->pid);
    EXPECT_EQ(as(parent, [&] { return sys_getsid(child->pid); }), child->pid);
    EXPECT_EQ(as(child, [] { return sys_getpgid(0); }), child->pid);
    EXPECT_EQ(as(child, [] { return sys_setsid(); }), -EPERM) << "already a session leader";
    // A session leader cannot move to another group.
    EXPECT_EQ(as(child, [] { return sys_setpgid(0, 0); }), -EPERM);
}

TEST_F(SysTest, LimitsAreCheckedAndConvertedInEachRecordForm)
{
    task_struct* t = spawn(reaper);
    first_process_limits(t);
    host_current_task = t;

    rlimit_record r = {10, 5};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EINVAL) << "soft above hard";
    r = {10, unsigned(sysctl_nr_open) + 1};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM) << "above nr_open, even privileged";
    EXPECT_EQ(sys_getrlimit(16, &r), -EINVAL);
    EXPECT_EQ(sys_old_getrlimit(16, &r), -EINVAL);

    EXPECT_EQ(sys_old_getrlimit(RLIMIT_STACK, &r), 0);
    EXPECT_EQ(r.rlim_cur, 8388608u);
    EXPECT_EQ(r.rlim_max, 0x7fffffffu) << "unlimited in the oldest form";
    EXPECT_EQ(sys_getrlimit(RLIMIT_STACK, &r), 0);
    EXPECT_EQ(r.rlim_max, 0xffffffffu);

    rlimit64_record n = {0xffffffffull, 0xffffffffull}, old;
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_CORE, &n, &old), 0);
    EXPECT_EQ(old.rlim_cur, 0u);
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_CORE, nullptr, &old), 0);
    EXPECT_EQ(old.rlim_cur, ~0ull) << "0xffffffff reads back as unlimited";
    EXPECT_EQ(old.rlim_max, ~0ull);

    // A finite CPU limit arms the process's profiling base at its soft value.
    t->signal->posix_cputimers.bases[0].nextevt = ~0ull;
    n = {3, 10};
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_CPU, &n, nullptr), 0);
    EXPECT_EQ(t->signal->posix_cputimers.bases[0].nextevt, 3000000000ull);

    host::cred_scope unprivileged;
    unprivileged.unprivileged();
    r = {1024, 8192};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM) << "raising the hard limit";
    r = {512, 2048};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), 0) << "lowering it";
    EXPECT_EQ(sys_getrlimit(RLIMIT_NOFILE, &r), 0);
    EXPECT_EQ(r.rlim_max, 2048u);
    EXPECT_EQ(sys_prlimit64(99994, RLIMIT_CORE, nullptr, &old), -ESRCH);
}

TEST_F(SysTest, AnotherTasksLimitsNeedTheSameUserOrThePrivilege)
{
    task_struct* caller = spawn(reaper);
    task_struct* same = spawn(reaper);
    task_struct* other = spawn(reaper);
    run_as_user(other, 1000);
    first_process_limits(same);
    first_process_limits(other);
    host_current_task = caller;
    rlimit64_record old;
    EXPECT_EQ(sys_prlimit64(other->pid, RLIMIT_NOFILE, nullptr, &old), 0) << "privileged";
    host::cred_scope unprivileged;
    unprivileged.unprivileged();
    EXPECT_EQ(sys_prlimit64(other->pid, RLIMIT_NOFILE, nullptr, &old), -EPERM);
    EXPECT_EQ(sys_prlimit64(same->pid, RLIMIT_NOFILE, nullptr, &old), 0);
    EXPECT_EQ(old.rlim_cur, 1024u);
}

TEST_F(SysTest, UsageOfTheThreadTheProcessAndItsChildren)
{
    task_struct* leader = spawn(reaper);
    task_struct* t = new_thread(leader, leader->pid + 50000);
    leader->minor_faults = 1;
    t->minor_faults = 2;
    leader->signal->min_flt = 4;    // threads gone before
    leader->signal->cmin_flt = 8;   // reaped children
    leader->signal->cmaxrss = 3;    // pages
    rusage_record ru;
    host_current_task = leader;
    EXPECT_EQ(sys_getrusage(RUSAGE_SELF, &ru), 0);
    EXPECT_EQ(ru.ru_minflt, 7);
    EXPECT_EQ(sys_getrusage(RUSAGE_THREAD, &ru), 0);
    EXPECT_EQ(ru.ru_minflt, 1);
    EXPECT_EQ(sys_getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_EQ(ru.ru_minflt, 8);
    EXPECT_EQ(ru.ru_maxrss, 12) << "in KiB";
    rusage_collect(leader, RUSAGE_BOTH, &ru);
    EXPECT_EQ(ru.ru_minflt, 15);
    EXPECT_EQ(sys_getrusage(RUSAGE_BOTH, &ru), -EINVAL) << "only the wait calls ask for both";
    EXPECT_EQ(sys_getrusage(2, &ru), -EINVAL);
    EXPECT_EQ(sys_getrusage(RUSAGE_SELF, reinterpret_cast<rusage_record*>(get_addr_limit() - 8)), -EFAULT);
    host_current_task = &init_task;
    exit_as(t, 0);
    forget_released(t);
    EXPECT_EQ(leader->signal->min_flt, 6u) << "the released thread's faults joined the totals";
}

TEST_F(SysTest, Uname26ReleaseKeepsTheTailAfterTheThirdDotOrTheFirstOtherCharacter)
{
    struct {
        const char* release;
        size_t size;
        const char* expect;
    } cases[] = {
        {"5.4.1-tag", 65, "2.6.64-tag"}, {"1.2.3.4", 65, "2.6.64.4"}, {"1.2.3", 65, "2.6.64"},
        {"0.1.0", 65, "2.6.64"},         {"rc1", 65, "2.6.64rc1"},    {"5.4.1-tagging", 9, "2.6.64-t"},
    };
    for (auto& c : cases) {
        char buf[65];
        memset(buf, 'x', sizeof(buf));
        size_t n = uname26_release(c.release, buf, c.size);
        EXPECT_STREQ(buf, c.expect) << c.release;
        EXPECT_EQ(n, strlen(c.expect) + 1) << c.release;
    }
}

TEST_F(SysTest, UnameFormsCopyTheNamesWithThePersonalityOverrides)
{
    task_struct* t = spawn(reaper);
    host_current_task = t;
    utsname_record u;
    ASSERT_EQ(sys_newuname(&u), 0);
    EXPECT_STREQ(u.sysname, "Varnu");
    EXPECT_STREQ(u.release, VARNU_RELEASE);
    EXPECT_STREQ(u.domainname, init_uts_ns.name.domainname);

    t->personality = 0x0020000 | 8;
    ASSERT_EQ(sys_newuname(&u), 0);
    EXPECT_EQ(std::string(u.release).rfind("2.6.64", 0), 0u);
    EXPECT_EQ(memcmp(u.machine, "ppc\0\0\0", 6), 0);
    old_utsname_record o;
    ASSERT_EQ(sys_uname(&o), 0);
    EXPECT_EQ(std::string(o.release).rfind("2.6.64", 0), 0u);
    oldest_utsname_record oo;
    memset(&oo, 'x', sizeof(oo));
    ASSERT_EQ(sys_olduname(&oo), 0);
    EXPECT_EQ(memcmp(oo.sysname, "Varnu\0\0\0\0", 9), 0) << "zero-filled to nine bytes";
    EXPECT_EQ(std::string(oo.release, 8).rfind("2.6.64", 0), 0u);
    EXPECT_EQ(oo.release[8], 0);
    t->personality = 0;

    EXPECT_EQ(sys_uname(nullptr), -EFAULT);
    EXPECT_EQ(sys_olduname(nullptr), -EFAULT);
}

TEST_F(SysTest, HostAndDomainNamesTakeUpTo64BytesPaddedWithNuls)
{
    uts_names saved = init_uts_ns.name;
    std::string name(64, 'h');
    EXPECT_EQ(sys_sethostname(name.c_str(), 64), 0);
    EXPECT_EQ(std::string(init_uts_ns.name.nodename), name);
    EXPECT_EQ(sys_sethostname("short", 5), 0);
    EXPECT_STREQ(init_uts_ns.name.nodename, "short");
    EXPECT_EQ(init_uts_ns.name.nodename[10], 0) << "the old name's tail is cleared";
    EXPECT_EQ(sys_sethostname(name.c_str(), 65), -EINVAL);
    EXPECT_EQ(sys_setdomainname("d", -1), -EINVAL);
    EXPECT_EQ(sys_setdomainname("example", 7), 0);
    EXPECT_STREQ(init_uts_ns.name.domainname, "example");
    {
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(sys_sethostname("x", 1), -EPERM);
    }
    EXPECT_STREQ(init_uts_ns.name.nodename, "short");
    init_uts_ns.name = saved;
}

TEST_F(SysTest, UmaskKeepsThePermissionBitsAndReturnsThePreviousMask)
{
    task_struct* t = spawn(reaper);
    task_fs_info fs;
    fs.umask = 022;
    t->fs = &fs;
    host_current_task = t;
    EXPECT_EQ(sys_umask(07777), 022);
    EXPECT_EQ(fs.umask, 0777u);
    EXPECT_EQ(sys_umask(0), 0777);
    host_current_task = &init_task;
    t->fs = nullptr;

    unsigned cpu = 7, node = 7;
    EXPECT_EQ(sys_getcpu(&cpu, &node, nullptr), 0);
    EXPECT_EQ(cpu, 0u);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(sys_getcpu(reinterpret_cast<unsigned*>(get_addr_limit()), nullptr, nullptr), -EFAULT);
}

TEST_F(SysTest, SysinfoFoldsTheUnitIntoTheFigures)
{
    sysinfo_record info;
    memset(&info, 0xff, sizeof(info));
    ASSERT_EQ(sys_sysinfo(&info), 0);
    EXPECT_EQ(info.procs, u16(thread_count));
    u64 total_bytes = u64(totalram_pages()) * PAGE_SIZE;
    if (total_bytes <= 0xffffffffull) {
        EXPECT_EQ(info.mem_unit, 1u);
        EXPECT_EQ(info.totalram, total_bytes);
    } else {
        EXPECT_EQ(info.mem_unit, PAGE_SIZE);
        EXPECT_EQ(info.totalram, totalram_pages());
    }
    EXPECT_EQ(info.totalswap, 0u);
    EXPECT_EQ(info._f[0], 0) << "the padding is cleared";
}

}  // namespace
}  // namespace varnu::procsvc_test
