// "stat", "status" and "statm": byte-exact lines for fixture tasks, the permission-dependent
// fields, name escaping and the state texts.
#include "task_fixture.h"

#include <varnu/capability.h>
#include <varnu/task_fs_info.h>

namespace varnu::procstat_test {
namespace {

// A user process as a shell would be after a while: an address space, signal dispositions,
// times and fault counts, a parent.
struct user_process {
    fake_task parent{1, "init"};
    fake_task p{42, "sh"};

    user_process()
    {
        // Both pointers name init, so the parent shown is 1 and no tracer is implied.
        p.task.real_parent = p.task.parent = &parent.task;
        p.task.flags = PF_FORKNOEXEC;
        // The process line adds the counts kept for exited threads: 100 + 3 = 103 minor and 2 + 1
        // = 3 major faults. The counts of waited-for children stay in fields of their own.
        p.task.minor_faults = 100;
        p.task.major_faults = 2;
        p.sig.min_flt = 3;
        p.sig.maj_flt = 1;
        p.sig.cmin_flt = 7;
        p.sig.cmaj_flt = 4;
        // Times are in nanoseconds and shown in ticks of 10 ms, so 300000000 becomes 30. The
        // runtime below is the exact sum of user and system time.
        p.task.utime = 300000000;
        p.task.stime = 100000000;
        p.task.se.sum_exec_runtime = 400000000;
        p.sig.cutime = 50000000;
        p.sig.cstime = 20000000;
        // 1.234 seconds is 123.4 ticks, shown as 123.
        p.task.real_start_time = 1234000000;
        p.sig.rlim[RLIMIT_RSS].rlim_cur = 8388608;
        p.sig.rlim[RLIMIT_SIGPENDING].rlim_cur = 1907;
        // Signal n is bit n - 1: signal 10 gives 512 in "stat" and 200 in the hex digits of
        // "status".
        sigaddset(&p.task.pending.signal, 10);
        sigaddset(&p.task.blocked, 2);
        p.sighand.action[13 - 1].handler = SIG_IGN;
        p.sighand.action[15 - 1].handler = reinterpret_cast<__sighandler_t>(0x10001000);
        // A signal above 32 shows only in "status", where it is the 80 in 0000008000004000. The
        // "stat" field for caught signals has just 16384, from signal 15.
        p.sighand.action[40 - 1].handler = reinterpret_cast<__sighandler_t>(0x10001000);
        // The address itself is not shown; the line only has a 1 for a task that has a wait
        // channel.
        p.task.thread.wait_channel = 0xc0001234;
        p.task.voluntary_switches = 11;
        p.task.involuntary_switches = 5;

        p.give_mm();
        mm_struct& mm = p.mm;
        mm.total_vm = 300;
        mm.hiwater_vm = 350;
        // Lower than the current 20 + 30 + 5 = 55 pages on purpose: the peak shown must not be
        // below the present size, so VmHWM is 220 kB and not 40. The swap entries do not count
        // towards the 55.
        mm.hiwater_rss = 10;
        atomic_set(&mm.rss_stat[MM_FILEPAGES], 20);
        atomic_set(&mm.rss_stat[MM_ANONPAGES], 30);
        atomic_set(&mm.rss_stat[MM_SHMEMPAGES], 5);
        atomic_set(&mm.rss_stat[MM_SWAPENTS], 2);
        atomic_set(&mm.pgtables_bytes, 8192);
        mm.data_vm = 40;
        mm.stack_vm = 33;
        mm.exec_vm = 100;
        mm.start_code = 0x10000000;
        // The code span of 0x12345 bytes is rounded up to 19 pages, which gives 76 kB for VmExe.
        // VmLib is the rest of the 100 executable pages, 400 - 76 = 324 kB.
        mm.end_code = 0x10012345;
        mm.start_data = 0x10020000;
        mm.end_data = 0x10021000;
        mm.start_brk = 0x10030000;
        mm.start_stack = 0xbffffe00;
        mm.arg_start = 0xbfffff00;
        mm.arg_end = mm.env_start = 0xbfffff10;
        mm.env_end = 0xbfffff80;
    }
};

TEST(ProcStat, UserProcessLineIsByteExact)
{
    user_process u;
    EXPECT_EQ(render(proc_process_stat_show, u.p),
              "42 (sh) R 1 42 42 0 -1 64 103 7 3 4 30 10 5 2 20 0 1 0 123 1228800 55 8388608 "
              "268435456 268510021 3221224960 0 0 512 2 4096 16384 1 0 0 17 0 0 0 0 0 0 "
              "268566528 268570624 268632064 3221225216 3221225232 3221225232 3221225344 0\n");
    // Only one reference was borrowed and given back.
    EXPECT_EQ(atomic_read(&u.p.mm.mm_users), 1);
}

TEST(ProcStat, ThreadLineShowsItsOwnCountsAndTheProcessLineSumsThem)
{
    user_process u;
    fake_task second{43, "sh"};
    u.p.add_thread(second);
    second.task.minor_faults = 1000;
    second.task.major_faults = 20;
    second.task.thread.wait_channel = 0xc0005678;

    // The vector counts from 0 while the fields are numbered from 1, so index 9 is field 10, the
    // minor faults.
    auto process = stat_fields(render(proc_process_stat_show, u.p));
    EXPECT_EQ(process[9], "1103");  // 100 + 1000 + the 3 of exited threads
    EXPECT_EQ(process[11], "23");
    EXPECT_EQ(process[19], "2");   // threads
    EXPECT_EQ(process[34], "0");   // no wait channel for a many-threaded process

    auto thread = stat_fields(render(proc_thread_stat_show, second));
    EXPECT_EQ(thread[0], "43");
    // A thread's line has its own count alone, without the 3 faults of exited threads.
    EXPECT_EQ(thread[9], "1000");
    EXPECT_EQ(thread[11], "20");
    EXPECT_EQ(thread[34], "1");
}

TEST(ProcStat, KernelThreadHasNoMemoryFieldsAndShowsTheCurrentRssLimit)
{
    fake_task k{7, "kworker/0:1"};
    k.task.flags = PF_KTHREAD;
    k.sig.rlim[RLIMIT_RSS].rlim_cur = 123456;
    k.mm.total_vm = 99;  // present but never shown: a kernel thread has no address space
    auto f = stat_fields(render(proc_process_stat_show, k));
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(f[1], "kworker/0:1");
    // Among these are the code addresses, which are 0 for a task with no address space but 1 for
    // one whose addresses are withheld from the reader.
    for (int field : {23, 24, 26, 27, 28})
        EXPECT_EQ(f[field - 1], "0") << "field " << field;
    // Field 25 is the limit's current value, as its own description says.
    EXPECT_EQ(f[24], "123456");
    for (int field = 45; field <= 51; field++)
        EXPECT_EQ(f[field - 1], "0") << "field " << field;
}

TEST(ProcStat, AnotherUsersProcessHidesCodeStackWaitAndExitFields)
{
    user_process u;
    u.p.set_ids(1000, 1000);
    // Set so that the 0 expected in the last field proves the value was hidden and not merely
    // absent.
    u.p.task.exit_code = 9;
    fake_task viewer{77, "cat"};
    viewer.set_ids(2000, 2000);
    viewer.creds.cap_effective = viewer.creds.cap_permitted = __cap_empty_set;
    as_current as(&viewer.task);

    auto f = stat_fields(render(proc_process_stat_show, u.p));
    ASSERT_EQ(f.size(), 52u);
    // Start and end of the code are replaced by 1, while the stack start, the wait channel and the
    // remaining addresses become 0.
    EXPECT_EQ(f[25], "1");
    EXPECT_EQ(f[26], "1");
    EXPECT_EQ(f[27], "0");
    EXPECT_EQ(f[34], "0");
    for (int field = 45; field <= 51; field++)
        EXPECT_EQ(f[field - 1], "0") << "field " << field;
    EXPECT_EQ(f[51], "0");
    // What everybody may see stays.
    EXPECT_EQ(f[22], "1228800");
    EXPECT_EQ(f[9], "103");
}

TEST(ProcStat, ExitingTaskShowsItsSavedUserRegisters)
{
    user_process u;
    exception_regs regs{};
    // Register 1 is the stack pointer and nip the instruction address; they fill fields 29 and 30.
    regs.gpr[1] = 0xbffff000;
    regs.nip = 0x10000abc;
    u.p.task.thread.user_regs = &regs;
    char stack[16];
    u.p.task.stack = stack;
    // The registers belong to the task's stack, so reading them needs a reference on it. The count
    // of 1 at the end of the test shows that the reference was returned.
    u.p.task.stack_refcount = REFCOUNT_INIT(1);

    auto f = stat_fields(render(proc_process_stat_show, u.p));
    EXPECT_EQ(f[28], "0") << "a running task's registers are not shown";
    u.p.task.flags |= PF_EXITING;
    f = stat_fields(render(proc_process_stat_show, u.p));
    EXPECT_EQ(f[28], std::to_string(0xbffff000ul));
    EXPECT_EQ(f[29], std::to_string(0x10000abcul));
    EXPECT_EQ(refcount_read(&u.p.task.stack_refcount), 1u);
}

TEST(ProcStat, NameWithSpaceAndParenthesisIsShownUnchanged)
{
    // The name contains the same ") " that ends the field, so a reader of the line has to look for
    // the last parenthesis, not the first.
    fake_task t{5, "a) b"};
    std::string line = render(proc_process_stat_show, t);
    EXPECT_EQ(line.substr(0, 9), "5 (a) b) ");
    std::string status = render(proc_task_status_show, t);
    EXPECT_EQ(status.substr(0, 11), "Name:\ta) b\n");
}

TEST(ProcStat, NewlineAndBackslashInNameAreEscapedInStatusOnly)
{
    fake_task t{5, "x\ny\\z"};
    // The "stat" line keeps the raw newline. In "status" each field has a line of its own, so
    // there the newline becomes a backslash and an n, and the backslash is doubled.
    EXPECT_EQ(render(proc_process_stat_show, t).substr(0, 10), "5 (x\ny\\z) ");
    EXPECT_EQ(render(proc_task_status_show, t).substr(0, 14), "Name:\tx\\ny\\\\z\n");
}

TEST(ProcStat, StateTexts)
{
    // The exit state is considered together with the state, so a sleeping task with 0x20 is a
    // zombie. 0x402 is a combination of its own and reads as idle, while 0x102 has the same low
    // bits and is plain disk sleep.
    struct {
        long state;
        int exit_state;
        const char* text;
    } cases[] = {
        {0, 0, "R (running)"},       {0x1, 0, "S (sleeping)"},   {0x2, 0, "D (disk sleep)"},
        {0x4, 0, "T (stopped)"},     {0x8, 0, "t (tracing stop)"}, {0, 0x10, "X (dead)"},
        {0, 0x20, "Z (zombie)"},     {0x40, 0, "P (parked)"},    {0x402, 0, "I (idle)"},
        // Only the highest of the low seven bits counts; higher bits are ignored.
        {0x102, 0, "D (disk sleep)"}, {0x1, 0x20, "Z (zombie)"},
    };
    for (const auto& c : cases) {
        fake_task t{3};
        t.task.state = c.state;
        t.task.exit_state = c.exit_state;
        EXPECT_STREQ(proc_task_state_text(&t.task), c.text) << std::hex << c.state;
        auto f = stat_fields(render(proc_process_stat_show, t));
        // The "stat" line shows just the letter of the same text.
        EXPECT_EQ(f[2], std::string(1, c.text[0]));
    }
}

TEST(ProcStatus, UserProcessIsByteExact)
{
    user_process u;
    u.p.set_ids(1000, 100);
    // The effective user and the saved group differ from the rest, so the order of the four
    // columns, real, effective, saved and file system, can be told from the output.
    u.p.creds.euid = kuid_t{1001};
    u.p.creds.sgid = kgid_t{102};
    u.p.set_groups({4, 24, 100});
    u.p.creds.cap_effective = u.p.creds.cap_permitted = __cap_empty_set;
    u.p.creds.cap_bset = CAP_FULL_SET;
    // The Umask line depends on this record; a task without one has no such line.
    task_fs_info fs{};
    fs.umask = 022;
    u.p.task.fs = &fs;

    EXPECT_EQ(render(proc_task_status_show, u.p),
              "Name:\tsh\n"
              "Umask:\t0022\n"
              "State:\tR (running)\n"
              "Tgid:\t42\n"
              "Ngid:\t0\n"
              "Pid:\t42\n"
              "PPid:\t1\n"
              "TracerPid:\t0\n"
              "Uid:\t1000\t1001\t1000\t1000\n"
              "Gid:\t100\t100\t102\t100\n"
              "FDSize:\t0\n"
              "Groups:\t4 24 100 \n"
              "NStgid:\t42\n"
              "NSpid:\t42\n"
              "NSpgid:\t42\n"
              "NSsid:\t42\n"
              "VmPeak:\t    1400 kB\n"
              "VmSize:\t    1200 kB\n"
              "VmLck:\t       0 kB\n"
              "VmPin:\t       0 kB\n"
              "VmHWM:\t     220 kB\n"
              "VmRSS:\t     220 kB\n"
              "RssAnon:\t     120 kB\n"
              "RssFile:\t      80 kB\n"
              "RssShmem:\t      20 kB\n"
              "VmData:\t     160 kB\n"
              "VmStk:\t     132 kB\n"
              "VmExe:\t      76 kB\n"
              "VmLib:\t     324 kB\n"
              "VmPTE:\t       8 kB\n"
              "VmSwap:\t       8 kB\n"
              "CoreDumping:\t0\n"
              "THP_enabled:\t0\n"
              "Threads:\t1\n"
              "SigQ:\t0/1907\n"
              "SigPnd:\t0000000000000200\n"
              "ShdPnd:\t0000000000000000\n"
              "SigBlk:\t0000000000000002\n"
              "SigIgn:\t0000000000001000\n"
              "SigCgt:\t0000008000004000\n"
              "CapInh:\t0000000000000000\n"
              "CapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\n"
              "CapBnd:\t0000003fffffffff\n"
              "CapAmb:\t0000000000000000\n"
              "NoNewPrivs:\t0\n"
              "Seccomp:\t0\n"
              "Speculation_Store_Bypass:\tunknown\n"
              "Cpus_allowed:\t1\n"
              "Cpus_allowed_list:\t0\n"
              "voluntary_ctxt_switches:\t11\n"
              "nonvoluntary_ctxt_switches:\t5\n");
}

TEST(ProcStatus, KernelThreadHasNoMemoryLinesAndEmptyGroupsKeepTheirSpace)
{
    fake_task k{2, "kthreadd"};
    k.task.flags = PF_KTHREAD;
    k.set_groups({});
    std::string s = render(proc_task_status_show, k);
    // The space that follows each group number is there even when no number is, so the line does
    // not end at the tab.
    EXPECT_NE(s.find("\nGroups:\t \nNStgid:\t2\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("VmSize"), std::string::npos);
    EXPECT_EQ(s.find("CoreDumping"), std::string::npos);
    EXPECT_EQ(s.find("Umask"), std::string::npos);  // no file-system information
    // Threads follows NSsid at once, which shows that the whole block of memory lines is gone and
    // not only the two names searched for above.
    EXPECT_NE(s.find("NSsid:\t2\nThreads:\t1\n"), std::string::npos) << s;
}

TEST(ProcStatus, UmaskIsFourOctalDigits)
{
    for (auto [umask, line] : {std::pair{0u, "\nUmask:\t0000\n"}, std::pair{077u, "\nUmask:\t0077\n"},
                               std::pair{0777u, "\nUmask:\t0777\n"}}) {
        fake_task t{8, "sh"};
        task_fs_info fs{};
        fs.umask = umask;
        t.task.fs = &fs;
        EXPECT_NE(render(proc_task_status_show, t).find(line), std::string::npos) << umask;
    }
}

TEST(ProcStatus, TracedTaskNamesItsTracerAndNoNewPrivsShows)
{
    fake_task tracer{9, "gdb"};
    fake_task t{10, "a.out"};
    t.task.ptrace = 1;
    // Only parent is changed. PPid stays 10 because it does not come from this pointer, while
    // TracerPid does, given that ptrace is set.
    t.task.parent = &tracer.task;
    t.task.atomic_flags = 1ul << PFA_NO_NEW_PRIVS;
    std::string s = render(proc_task_status_show, t);
    EXPECT_NE(s.find("\nPPid:\t10\nTracerPid:\t9\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\nNoNewPrivs:\t1\n"), std::string::npos);
}

TEST(ProcStatus, SignalSetDigitsRunFromSignal64DownToSignal1)
{
    // Each digit stands for four signals. Signals 4 and 5 are bits 3 and 4 and fall into
    // neighbouring digits, 0x8 and 0x10, giving 18. Signals 32 and 33 lie on either side of the
    // border between two 32-bit halves.
    struct {
        std::vector<int> signals;
        const char* digits;
    } cases[] = {
        {{}, "0000000000000000"},
        {{1}, "0000000000000001"},
        {{4, 5}, "0000000000000018"},
        {{32, 33}, "0000000180000000"},
        {{64}, "8000000000000000"},
        {{61, 62, 63, 64}, "f000000000000000"},
    };
    for (const auto& c : cases) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : c.signals)
            sigaddset(&set, s);
        char buf[64];
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        proc_status_sigset_line(&m, "X:\t", &set);
        // The text is taken by m.count, since the buffer is not relied on to hold a terminator.
        EXPECT_EQ(std::string(buf, m.count), std::string("X:\t") + c.digits + "\n");
    }
}

TEST(ProcStatus, CapabilityLineShowsTheUpperWordFirst)
{
    char buf[64];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    // The array holds the low word first, but the line is read as one 64-bit number, so the second
    // element is printed before the first.
    kernel_cap_t set = {{0x00200001u, 0x3u}};
    proc_status_cap_line(&m, "CapEff:\t", &set);
    EXPECT_EQ(std::string(buf, m.count), "CapEff:\t0000000300200001\n");
}

TEST(ProcStatus, ExecutableSizeIsCappedByTheExecutablePages)
{
    user_process u;
    u.p.mm.exec_vm = 10;  // 40 kB of executable mappings, less than the 76 kB code span
    // VmLib is the executable total less VmExe. Without the cap it would be 40 - 76 and fall below
    // zero.
    std::string s = render(proc_task_status_show, u.p);
    EXPECT_NE(s.find("VmExe:\t      40 kB\nVmLib:\t       0 kB\n"), std::string::npos) << s;
}

TEST(ProcStatm, SevenPageCounts)
{
    user_process u;
    // Shared is 20 file pages plus 5 shared memory pages, text is the code span in 19 whole pages,
    // and data is 40 + 33 with the stack included.
    EXPECT_EQ(render(proc_statm_show, u.p), "300 55 25 19 0 73 0\n");
    fake_task k{2, "kthreadd"};
    k.task.flags = PF_KTHREAD;
    EXPECT_EQ(render(proc_statm_show, k), "0 0 0 0 0 0 0\n");
}

TEST(ProcStat, LineThatDoesNotFitMarksOverflow)
{
    user_process u;
    // The line is far longer than 40 bytes, so it is cut short partway.
    char buf[40];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    // The show function still returns 0; the overflow is recorded in the seq_file, whose reader
    // can then try again with a larger buffer. The address space reference has to be returned on
    // this path too.
    EXPECT_EQ(proc_process_stat_show(&m, &init_pid_ns, u.p.task.thread_pid, &u.p.task), 0);
    EXPECT_TRUE(seq_has_overflowed(&m));
    EXPECT_EQ(atomic_read(&u.p.mm.mm_users), 1);
}

}  // namespace
}  // namespace varnu::procstat_test
