// The system-wide /proc texts: each formatter over a small fixture, byte for byte, and read
// through the record-file layer in pieces of every size (1 byte, odd sizes, seeks into the
// middle), which must give the same bytes as one whole read.
#include "../proc/procfs_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <host_hooks.h>
#include <varnu/binfmts.h>
#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <asm/hardirq.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/seq_file.h>
#include <varnu/start.h>
#include <varnu/syslog.h>
#include <varnu/tty.h>
#include <varnu/utsname.h>
#include <varnu/vmscan.h>

#include "../../../fs/proc/sysfiles.h"
#include "../../../kernel/printk/internal.h"
#include "../irq/irq_fixture.h"

using namespace varnu;

namespace {

// The record files' object cache, made once for the whole binary with the rest of proc's
// start-up (the /proc/net cases of this binary mount proc).
void seq_cache_ready()
{
    ASSERT_TRUE(procfs_test::start_once());
}

// An open record file over an iterator or a single show.
struct record_file {
    filp file{};
    bool single;
    record_file(const seq_operations* ops) : single(false)
    {
        seq_cache_ready();
        EXPECT_EQ(seq_open(&file, ops), 0);
    }
    record_file(int (*show)(seq_file*, void*)) : single(true)
    {
        seq_cache_ready();
        EXPECT_EQ(single_open(&file, show, nullptr), 0);
    }
    ~record_file()
    {
        if (single)
            single_release(nullptr, &file);
        else
            seq_release(nullptr, &file);
    }
    // The whole text, read `chunk` bytes at a time from `start` on.
    std::string read(size_t chunk = 65536, s64 start = 0)
    {
        EXPECT_EQ(seq_lseek(&file, start, SEEK_SET), start);
        std::string out;
        std::vector<char> buf(chunk);
        for (int guard = 0; guard < 1000000; guard++) {
            varnu::ssize_t n = seq_read(&file, buf.data(), chunk, &file.f_pos);
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        return out;
    }
};

// A text must read the same in every piece size and from every seek position.
void expect_stable_reads(record_file& f)
{
    std::string whole = f.read();
    ASSERT_FALSE(whole.empty());
    for (size_t chunk : {size_t(1), size_t(3), size_t(17), size_t(4095)})
        EXPECT_EQ(f.read(chunk), whole) << "chunk " << chunk;
    for (size_t at : {size_t(1), whole.size() / 2, whole.size() - 1})
        EXPECT_EQ(f.read(7, s64(at)), whole.substr(at)) << "from " << at;
}

std::string show_text(int (*show)(seq_file*, void*))
{
    record_file f(show);
    return f.read();
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// ---- execdomains ----

TEST(ProcExecdomains, TheNativeDomainOnlyThenEndOfFile)
{
    record_file f(execdomains_proc_show);
    EXPECT_EQ(f.read(), "0-0\tVarnu           \t[kernel]\n");
    EXPECT_EQ(f.read(64, 30), "") << "past its 30 bytes";
    expect_stable_reads(f);
}

// ---- consoles ----

tty_driver* console_fixture_driver;
tty_driver* console_device(console* con, int* index)
{
    *index = 1;
    return console_fixture_driver;
}
void console_write(console*, const char*, unsigned) {}
int console_read(console*, char*, unsigned) { return 0; }
void console_unblank() {}

TEST(ProcConsoles, OneLinePerConsoleWithFlagsAndDevice)
{
    console_test_reset();
    tty_driver drv{};
    drv.major = 4;
    drv.minor_start = 64;
    console_fixture_driver = &drv;
    console serial{};
    std::strcpy(serial.name, "ttyS");
    serial.index = 0;
    serial.write = console_write;
    serial.device = console_device;
    serial.flags = CONSOLE_ENABLED | CONSOLE_DEVICE | CONSOLE_REPLAY;
    console longname{};
    std::strcpy(longname.name, "averylongconsol");  // with its index as wide as the pad
    longname.index = 12345;
    longname.read = console_read;
    longname.write = console_write;
    longname.unblank = console_unblank;
    longname.flags = CONSOLE_BOOT | CONSOLE_ANYTIME | 0x20;
    console bare{};
    std::strcpy(bare.name, "null");
    bare.index = 0;
    serial.next = &longname;
    longname.next = &bare;
    console_drivers = &serial;

    record_file f(&consoles_seq_ops);
    EXPECT_EQ(f.read(), "ttyS0" + spaces(16) + "-W- (EC p  )    4:65\n" +
                            "averylongconsol12345 RWU (  B ba)\n" +
                            "null0" + spaces(16) + "--- (      )\n");
    expect_stable_reads(f);
    console_test_reset();
}

// ---- devices ----

TEST(ProcDevices, CharacterMajorsThenTheBlockMajorsInOrder)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(240, 0), 2, "fixture"), 0);
    // Registered out of order, and two majors that share a slot of the registry's table.
    ASSERT_EQ(register_blkdev(250, "fixdisk"), 0);
    ASSERT_EQ(register_blkdev(8, "lowdisk"), 0);
    ASSERT_EQ(register_blkdev(263, "highdisk"), 0);
    record_file f(&devices_seq_ops);
    std::string text = f.read();
    EXPECT_EQ(text.rfind("Character devices:\n", 0), 0u);
    EXPECT_NE(text.find("\n240 fixture\n"), std::string::npos);
    const std::string block = "\nBlock devices:\n  8 lowdisk\n250 fixdisk\n263 highdisk\n";
    ASSERT_GE(text.size(), block.size());
    EXPECT_EQ(text.substr(text.size() - block.size()), block);
    expect_stable_reads(f);
    unregister_blkdev(263, "highdisk");
    unregister_blkdev(8, "lowdisk");
    unregister_blkdev(250, "fixdisk");
    unregister_chrdev_region(MKDEV(240, 0), 2);
}

// ---- interrupts ----

struct ProcInterrupts : irq_test::IrqTest {
    static irqreturn_t claim(int, void*) { return IRQ_CLAIMED; }
    std::string row(unsigned n)
    {
        std::vector<char> buf(4096);
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        s64 pos = n;
        EXPECT_EQ(irq_proc_show(&m, &pos), 0);
        return std::string(m.buf, m.count);
    }
};

TEST_F(ProcInterrupts, RowsShowCountChipTypeHandlerAndActions)
{
    line(handle_edge_irq);
    EXPECT_EQ(row(irq), "") << "no action and no events: no row";
    ASSERT_EQ(request_irq(irq, claim, IRQA_SHARED, "eth0", this), 0);
    ASSERT_EQ(request_irq(irq, claim, IRQA_SHARED, "eth1", &chip), 0);
    ASSERT_EQ(generic_handle_irq(irq), 0);
    ASSERT_EQ(generic_handle_irq(irq), 0);
    std::string number = std::to_string(irq);
    int width = std::max<int>(3, int(std::to_string(nr_irqs).size()));
    std::string want = spaces(size_t(width) - number.size()) + number + ": " + spaces(9) + "2 " +
                       " " + spaces(5) + "rec" + " " + spaces(size_t(width)) + " Edge    " +
                       "-test    " + "  eth0, eth1\n";
    (void)row(0);  // the header fixes the number width
    EXPECT_EQ(row(irq), want);
    std::string header = row(0);
    EXPECT_EQ(header.substr(0, size_t(width) + 8 + 11), spaces(size_t(width) + 8) + "CPU0       ");
}

TEST_F(ProcInterrupts, LastPositionIsTheArchitecturesSummary)
{
    host::arch_irq_extra = 7;
    (void)row(0);
    EXPECT_EQ(row(nr_irqs), "LOC:          7   Local timer interrupts\n");
    host::arch_irq_extra = 0;
}

// ---- loadavg ----

TEST(ProcLoadavg, AveragesRoundToHundredthsAndCountsFollow)
{
    unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
    struct {
        unsigned long loads[3];
        const char* averages;
    } cases[] = {
        {{0, 0, 0}, "0.00 0.00 0.00"},
        {{2048 + 1024, 2047, 20}, "1.50 1.00 0.01"},
        {{2048 * 12 + 205, 1, 2038}, "12.10 0.00 1.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.averages);
        for (int i = 0; i < 3; i++)
            avenrun[i] = c.loads[i];
        std::string text = show_text(loadavg_proc_show);
        // The host's task has no pid namespace: no number was handed out in it.
        pid_namespace* ns = task_active_pid_ns(current);
        int last = ns ? int(ns->idr.next) - 1 : 0;
        std::string want = std::string(c.averages) + " " + std::to_string(sched_nr_running()) +
                           "/" + std::to_string(thread_count) + " " + std::to_string(last) + "\n";
        EXPECT_EQ(text, want);
    }
    for (int i = 0; i < 3; i++)
        avenrun[i] = saved[i];
}

// ---- meminfo ----

TEST(ProcMeminfo, LabelsInOrderWithRightAlignedKilobytes)
{
    static const char* const labels[] = {
        "MemTotal:",     "MemFree:",        "MemAvailable:",   "Buffers:",      "Cached:",
        "SwapCached:",   "Active:",         "Inactive:",       "Active(anon):", "Inactive(anon):",
        "Active(file):", "Inactive(file):", "Unevictable:",    "Mlocked:",      "SwapTotal:",
        "SwapFree:",     "Dirty:",          "Writeback:",      "AnonPages:",    "Mapped:",
        "Shmem:",        "KReclaimable:",   "Slab:",           "SReclaimable:", "SUnreclaim:",
        "KernelStack:",  "PageTables:",     "NFS_Unstable:",   "Bounce:",       "WritebackTmp:",
        "CommitLimit:",  "Committed_AS:",   "VmallocTotal:",   "VmallocUsed:",  "VmallocChunk:",
        "Percpu:",
    };
    u64 saved = vm_committed_pages;
    vm_committed_pages = 25000000;  // 100000000 kB: wider than the column
    std::string text = show_text(meminfo_proc_show);
    vm_committed_pages = saved;
    size_t at = 0;
    for (const char* label : labels) {
        SCOPED_TRACE(label);
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ASSERT_EQ(line.rfind(label, 0), 0u);
        ASSERT_GE(line.size(), 16u + 8 + 3);
        EXPECT_EQ(line.substr(line.size() - 3), " kB");
        std::string field = line.substr(16, line.size() - 16 - 3);
        EXPECT_GE(field.size(), 8u);
        EXPECT_NE(field.back(), ' ');
        EXPECT_EQ(line.substr(0, 16).find_first_not_of(' ', std::strlen(label)), std::string::npos);
    }
    EXPECT_EQ(at, text.size());
    EXPECT_NE(text.find("\nCommitted_AS:   100000000 kB\n"), std::string::npos);
    EXPECT_EQ(text.rfind("MemTotal:       ", 0), 0u);
    std::string total = std::to_string(u64(totalram_pages()) << 2);
    EXPECT_EQ(text.substr(16, 8), spaces(8 - total.size()) + total);
}

// The swap lines follow the enabled areas' totals, not fixed values.
TEST(ProcMeminfo, SwapLinesShowTheAreasTotals)
{
    long saved_total = total_swap_pages;
    long saved_free = get_nr_swap_pages();
    total_swap_pages = 2560;
    atomic_set(&nr_swap_pages, 1000);
    std::string text = show_text(meminfo_proc_show);
    total_swap_pages = saved_total;
    atomic_set(&nr_swap_pages, saved_free);
    EXPECT_NE(text.find("\nSwapTotal:         10240 kB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSwapFree:           4000 kB\n"), std::string::npos) << text;
}

// ---- stat ----

TEST(ProcStat, CpuLinesInColumnOrderAndInterruptList)
{
    cpu_usage_stat saved = kernel_cpustat;
    constexpr u64 tick = 10000000;  // one 100 Hz clock tick in ns
    kernel_cpustat = {};
    kernel_cpustat.cpustat[CPUTIME_USER] = 1 * tick;
    kernel_cpustat.cpustat[CPUTIME_NICE] = 2 * tick;
    kernel_cpustat.cpustat[CPUTIME_SYSTEM] = 3 * tick;
    kernel_cpustat.cpustat[CPUTIME_SOFTIRQ] = 7 * tick;
    kernel_cpustat.cpustat[CPUTIME_IRQ] = 6 * tick;
    kernel_cpustat.cpustat[CPUTIME_IDLE] = 4 * tick + tick / 2;
    kernel_cpustat.cpustat[CPUTIME_IOWAIT] = 5 * tick;
    std::string text = show_text(stat_proc_show);
    kernel_cpustat = saved;
    EXPECT_EQ(text.rfind("cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr ", 0), 0u);
    size_t intr = text.find("intr ");
    size_t intr_end = text.find('\n', intr);
    std::string counts = text.substr(intr + 5, intr_end - intr - 5);
    EXPECT_EQ(size_t(std::count(counts.begin(), counts.end(), ' ')), size_t(nr_irqs));
    std::string rest = text.substr(intr_end + 1);
    static const char* const keys[] = {"ctxt ", "btime ", "processes ", "procs_running ",
                                       "procs_blocked ", "softirq "};
    size_t at = 0;
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        ASSERT_EQ(rest.compare(at, std::strlen(key), key), 0);
        at = rest.find('\n', at) + 1;
    }
    EXPECT_EQ(at, rest.size());
    size_t softirq = rest.rfind("softirq ");
    std::string sums = rest.substr(softirq);
    EXPECT_EQ(size_t(std::count(sums.begin(), sums.end(), ' ')), 11u);
}

TEST(ProcStat, FirstBufferHoldsTheWholeText)
{
    seq_cache_ready();
    filp file{};
    ASSERT_EQ(stat_proc_ops.open(nullptr, &file), 0);
    auto* m = static_cast<seq_file*>(file.private_data);
    EXPECT_EQ(m->size, size_t(1152 + 2 * nr_irqs));
    char buf[64];
    EXPECT_GT(seq_read(&file, buf, sizeof(buf), &file.f_pos), 0);
    stat_proc_ops.release(nullptr, &file);
}

// ---- uptime, version, cmdline ----

TEST(ProcUptime, SecondsAndHundredths)
{
    cpu_usage_stat saved = kernel_cpustat;
    kernel_cpustat.cpustat[CPUTIME_IDLE] = 12ull * 1000000000 + 345678901;
    std::string text = show_text(uptime_proc_show);
    kernel_cpustat = saved;
    size_t space = text.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(text.substr(space), " 12.34\n");
    std::string up = text.substr(0, space);
    ASSERT_GE(up.size(), 4u);
    EXPECT_EQ(up[up.size() - 3], '.');
}

TEST(ProcVersion, NamesFromTheUtsNamespaceAndTheBuildSettings)
{
    uts_names saved = init_uts_ns.name;
    std::strcpy(init_uts_ns.name.sysname, "Varnu");
    std::strcpy(init_uts_ns.name.release, "1.2.3-test");
    std::strcpy(init_uts_ns.name.version, "#9 Sun Dec 27");
    EXPECT_EQ(show_text(version_proc_show),
              "Varnu version 1.2.3-test (" VARNU_COMPILE_BY "@" VARNU_COMPILE_HOST ") (" VARNU_COMPILER
              ") #9 Sun Dec 27\n");
    init_uts_ns.name = saved;
}

TEST(ProcCmdline, TheSavedLineAndANewline)
{
    char* saved = cmdline_saved;
    char line[] = "console=ttyS0,115200 rdinit=/sbin/init";
    cmdline_saved = line;
    EXPECT_EQ(show_text(cmdline_proc_show), "console=ttyS0,115200 rdinit=/sbin/init\n");
    cmdline_saved = saved;
}

// ---- tty/drivers ----

struct ProcTtyDrivers : ::testing::Test {
    list_head saved;
    void SetUp() override
    {
        mutex_guard g(&tty_table_mutex);
        list_init(&saved);
        while (!list_empty(&tty_driver_list)) {
            list_head* l = tty_driver_list.next;
            list_unlink(l);
            list_push_back(l, &saved);
        }
    }
    void TearDown() override
    {
        mutex_guard g(&tty_table_mutex);
        list_init(&tty_driver_list);
        while (!list_empty(&saved)) {
            list_head* l = saved.next;
            list_unlink(l);
            list_push_back(l, &tty_driver_list);
        }
    }
    static void fill(tty_driver& d, const char* driver_name, const char* name, int major,
                     int minor_start, unsigned num, s16 type, s16 subtype)
    {
        d.driver_name = driver_name;
        d.name = name;
        d.major = major;
        d.minor_start = minor_start;
        d.num = num;
        d.type = type;
        d.subtype = subtype;
        list_push_back(&d.tty_drivers, &tty_driver_list);
    }
};

TEST_F(ProcTtyDrivers, PseudoDriversFirstAndRangesSplitAtMajors)
{
    tty_driver serial{}, ptm{}, odd{}, wide{};
    fill(serial, "serial", "ttyS", 4, 64, 4, TTY_DRV_TYPE_SERIAL, 1);
    fill(ptm, "pty_master", "ptm", 128, 0, 1, TTY_DRV_TYPE_PTY, PTY_SUBTYPE_MASTER);
    fill(odd, nullptr, "odd", 7, 0, 1, 9, 3);
    fill(wide, "wide", "wd", 9, int(MINORMASK) - 1, 4, TTY_DRV_TYPE_SYSTEM, 3);
    record_file f(&tty_drivers_seq_ops);
    EXPECT_EQ(f.read(),
              "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
              "/dev/console         /dev/console    5       1 system:console\n"
              "/dev/ptmx            /dev/ptmx       5       2 system\n"
              "serial               /dev/ttyS       4 64-67 serial\n"
              "pty_master           /dev/ptm      128       0 pty:master\n"
              "unknown              /dev/odd        7       0 type:9.3\n"
              "wide                 /dev/wd         9 1048574-1048575 system:console\n"
              "wide                 /dev/wd        10 0-1 system:console\n");
    expect_stable_reads(f);
}

// ---- /proc/kmsg ----

TEST(ProcKmsg, NonBlockingReadOfAnEmptyLogAndPoll)
{
    printk_test_reset();
    printk_time = false;
    filp file{};
    file.f_flags = O_RDONLY | O_NONBLOCK;
    ASSERT_EQ(proc_kmsg_file_ops.open(nullptr, &file), 0);
    char buf[64];
    EXPECT_EQ(proc_kmsg_file_ops.read(&file, buf, sizeof(buf), &file.f_pos), -EAGAIN);
    EXPECT_EQ(proc_kmsg_file_ops.poll(&file, nullptr), 0u);
    printk(KERN_ERR "disk failed\n");
    EXPECT_EQ(proc_kmsg_file_ops.poll(&file, nullptr), EPOLLIN | EPOLLRDNORM);
    varnu::ssize_t n = proc_kmsg_file_ops.read(&file, buf, sizeof(buf), &file.f_pos);
    EXPECT_EQ(std::string(buf, size_t(std::max<varnu::ssize_t>(n, 0))), "<3>disk failed\n");
    EXPECT_EQ(proc_kmsg_file_ops.read(&file, buf, sizeof(buf), &file.f_pos), -EAGAIN);
    proc_kmsg_file_ops.release(nullptr, &file);
    printk_test_reset();
}

// A read of /proc/kmsg may wait for records without end: opened through proc and shared (as
// after fork), its reads must not hold the file's position lock, or every other read and
// seek of the file would wait behind the sleeper, uninterruptibly.
using ProcKmsgFile = procfs_test::procfs_fixture;

TEST_F(ProcKmsgFile, SharedFileIsReadWithoutThePositionLock)
{
    printk_test_reset();
    ASSERT_NE(proc_create("kmsg", 0400, dir, &proc_kmsg_file_ops), nullptr);
    filp* f = open("t/kmsg", O_RDONLY | O_NONBLOCK);
    ASSERT_FALSE(IS_ERR(f));
    static const bool tables_ready = (files_table_cache_init(), true);  // once per program
    ASSERT_TRUE(tables_ready);
    files_table* saved = current->files;
    current->files = alloc_files_table();
    ASSERT_NE(current->files, nullptr);
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(unsigned(fd), get_file(f));  // the table's reference and the fixture's

    fd_ref pos = fd_ref_from_word(fdget_with_pos_lock(unsigned(fd)));
    EXPECT_EQ(pos.file, f);
    EXPECT_FALSE(pos.flags & FD_WORD_POS_LOCKED);
    EXPECT_FALSE(mutex_is_locked(&f->f_pos_lock));
    fdput_pos(pos);
    // The calls still work on it: a non-blocking read with nothing unread, and seeking.
    char buf[64];
    EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof(buf)), -EAGAIN);
    EXPECT_EQ(sys_lseek(unsigned(fd), 0, SEEK_SET), 0);

    exit_task_files(current);
    current->files = saved;
    printk_test_reset();
}

}  // namespace
