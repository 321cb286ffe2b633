// Process control: the option table's argument checks, the attributes each option reads or
// changes, the capability options and the address-space layout of PR_SET_MM.
#include "proc_tree.h"

#include <uapi/varnu/prctl.h>
#include <host_cred.h>
#include <varnu/capability.h>
#include <varnu/mm_region.h>
#include <varnu/sys.h>

#include "../../../kernel/prctl_internal.h"

namespace varnu::procsvc_test {
namespace {

struct PrctlTest : proc_tree {
    task_struct* me = nullptr;
    mm_struct mm{};

    void SetUp() override
    {
        proc_tree::SetUp();
        me = spawn(reaper);
        init_rwsem(&mm.mmap_sem);
        spin_lock_init(&mm.arg_lock);
        mm.mm_rb = RB_ROOT;
        host_current_task = me;
        // The floor of user mappings, as its start-up sets it at boot.
        mmap_min_addr_floor = mmap_min_addr_setting;
    }
    void TearDown() override
    {
        me->mm = nullptr;
        proc_tree::TearDown();
    }
    static long prctl(int option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0,
                      unsigned long a5 = 0)
    {
        return sys_prctl(option, a2, a3, a4, a5);
    }
    static unsigned long ptr(const void* p) { return reinterpret_cast<unsigned long>(p); }
};

TEST_F(PrctlTest, OptionsOutsideTheTableAndNonZeroReservedArgumentsAreEinval)
{
    struct {
        const char* name;
        int option;
        unsigned long a2, a3, a4, a5;
    } cases[] = {
        {"option 0", 0, 0, 0, 0, 0},
        {"option 9", 9, 0, 0, 0, 0},
        {"PR_GET_TID_ADDRESS", PR_GET_TID_ADDRESS, 0, 0, 0, 0},
        {"option 54", 54, 0, 0, 0, 0},
        {"negative option", -1, 0, 0, 0, 0},
        {"PR_SET_PDEATHSIG 65", PR_SET_PDEATHSIG, 65, 0, 0, 0},
        {"PR_SET_DUMPABLE 2", PR_SET_DUMPABLE, 2, 0, 0, 0},
        {"PR_SET_TIMING 1", PR_SET_TIMING, 1, 0, 0, 0},
        {"PR_SET_NO_NEW_PRIVS with argument 3", PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0},
        {"PR_SET_NO_NEW_PRIVS 0", PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0},
        {"PR_GET_NO_NEW_PRIVS with argument 2", PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0},
        {"PR_MCE_KILL clear with argument 3", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0},
        {"PR_MCE_KILL set 3", PR_MCE_KILL, PR_MCE_KILL_SET, 3, 0, 0},
        {"PR_MCE_KILL 2", PR_MCE_KILL, 2, 0, 0, 0},
        {"PR_MCE_KILL_GET with argument 5", PR_MCE_KILL_GET, 0, 0, 0, 1},
        {"PR_GET_SPECULATION_CTRL", PR_GET_SPECULATION_CTRL, 0, 0, 0, 0},
        {"PR_SET_SPECULATION_CTRL", PR_SET_SPECULATION_CTRL, 0, 0, 0, 0},
        {"PR_GET_ENDIAN", PR_GET_ENDIAN, 0, 0, 0, 0},
        {"PR_SET_ENDIAN little", PR_SET_ENDIAN, PR_ENDIAN_LITTLE, 0, 0, 0},
        {"PR_SET_ENDIAN without user registers", PR_SET_ENDIAN, PR_ENDIAN_BIG, 0, 0, 0},
        {"PR_SET_FPEXC mode 4", PR_SET_FPEXC, 4, 0, 0, 0},
        {"PR_CAPBSET_READ 64", PR_CAPBSET_READ, 64, 0, 0, 0},
        {"PR_SET_KEEPCAPS 2", PR_SET_KEEPCAPS, 2, 0, 0, 0},
        {"PR_SET_MM with argument 5", PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 0, 1},
        {"PR_SET_MM with argument 4", PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 1, 0},
    };
    unsigned old_flags = me->flags;
    for (auto& c : cases)
        EXPECT_EQ(prctl(c.option, c.a2, c.a3, c.a4, c.a5), -EINVAL) << c.name;
    EXPECT_EQ(me->flags, old_flags) << "a refused option changes nothing";
    EXPECT_EQ(me->parent_death_signal, 0);
}

TEST_F(PrctlTest, NameKeepsFifteenCharactersAndReadsBackWithItsNul)
{
    EXPECT_EQ(prctl(PR_SET_NAME, ptr("abcdefghijklmnopqrst")), 0);
    EXPECT_STREQ(me->comm, "abcdefghijklmno");
    char out[16];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(prctl(PR_GET_NAME, ptr(out)), 0);
    EXPECT_STREQ(out, "abcdefghijklmno");
    EXPECT_EQ(prctl(PR_SET_NAME, get_addr_limit() + 1), -EFAULT);
    EXPECT_STREQ(me->comm, "abcdefghijklmno") << "a faulting name changes nothing";
}

TEST_F(PrctlTest, ThreadAttributesReadBackWhatWasSet)
{
    int sig = 0;
    EXPECT_EQ(prctl(PR_SET_PDEATHSIG, 64), 0);
    EXPECT_EQ(prctl(PR_GET_PDEATHSIG, ptr(&sig)), 0);
    EXPECT_EQ(sig, 64);

    EXPECT_EQ(prctl(PR_GET_NO_NEW_PRIVS), 0);
    EXPECT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1), 0);
    EXPECT_EQ(prctl(PR_GET_NO_NEW_PRIVS), 1);

    me->default_timer_slack_ns = 50000;
    EXPECT_EQ(prctl(PR_SET_TIMERSLACK, 1234), 0);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK), 1234);
    EXPECT_EQ(prctl(PR_SET_TIMERSLACK, 0), 0);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK), 50000) << "0 restores the default";

    EXPECT_EQ(prctl(PR_MCE_KILL_GET), PR_MCE_KILL_DEFAULT);
    EXPECT_EQ(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY), 0);
    EXPECT_EQ(prctl(PR_MCE_KILL_GET), PR_MCE_KILL_EARLY);
    EXPECT_EQ(prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_LATE), 0);
    EXPECT_EQ(prctl(PR_MCE_KILL_GET), PR_MCE_KILL_LATE);
    EXPECT_EQ(prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR), 0);
    EXPECT_EQ(prctl(PR_MCE_KILL_GET), PR_MCE_KILL_DEFAULT);

    unsigned word = 9;
    EXPECT_EQ(prctl(PR_SET_FPEXC, PR_FP_EXC_SW_ENABLE | PR_FP_EXC_DIV), 0);
    EXPECT_EQ(prctl(PR_GET_FPEXC, ptr(&word)), 0);
    EXPECT_EQ(word, unsigned(PR_FP_EXC_SW_ENABLE | PR_FP_EXC_DIV));
    EXPECT_EQ(prctl(PR_SET_UNALIGN, PR_UNALIGN_SIGBUS), 0);
    EXPECT_EQ(prctl(PR_GET_UNALIGN, ptr(&word)), 0);
    EXPECT_EQ(word, unsigned(PR_UNALIGN_SIGBUS));
    EXPECT_EQ(prctl(PR_GET_TIMING), PR_TIMING_STATISTICAL);
}

TEST_F(PrctlTest, DumpabilityAndHugePagesAreAddressSpaceFlags)
{
    me->mm = &mm;
    mm.flags = 1;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
    EXPECT_EQ(prctl(PR_SET_DUMPABLE, 0), 0);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
    EXPECT_EQ(prctl(PR_SET_THP_DISABLE, 1), 0);
    EXPECT_EQ(prctl(PR_GET_THP_DISABLE), 1);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "the flags are independent";
    EXPECT_EQ(prctl(PR_SET_THP_DISABLE, 0), 0);
    EXPECT_EQ(prctl(PR_GET_THP_DISABLE), 0);
}

TEST_F(PrctlTest, ASubreaperMarksItsDescendantsUpToTheNextMarkedOne)
{
    task_struct* child = spawn(me);
    task_struct* grandchild = spawn(child);
    task_struct* marked = spawn(me);
    marked->signal->has_child_subreaper = 1;
    task_struct* below_marked = spawn(marked);
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_TRUE(me->signal->is_child_subreaper);
    EXPECT_TRUE(child->signal->has_child_subreaper);
    EXPECT_TRUE(grandchild->signal->has_child_subreaper);
    EXPECT_FALSE(below_marked->signal->has_child_subreaper) << "the walk stops at a marked process";
    int mark = 0;
    EXPECT_EQ(prctl(PR_GET_CHILD_SUBREAPER, ptr(&mark)), 0);
    EXPECT_EQ(mark, 1);
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    EXPECT_EQ(prctl(PR_GET_CHILD_SUBREAPER, ptr(&mark)), 0);
    EXPECT_EQ(mark, 0);
}

TEST_F(PrctlTest, CapabilityOptionsReadAndChangeTheCallersCredentials)
{
    EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN), 1);
    EXPECT_EQ(prctl(PR_GET_KEEPCAPS), 0);
    EXPECT_EQ(prctl(PR_SET_KEEPCAPS, 1), 0);
    EXPECT_EQ(prctl(PR_GET_KEEPCAPS), 1);
    EXPECT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN), 0);
    EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN), 0);
    EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_NICE), 1) << "only that one was dropped";
    EXPECT_EQ(prctl(PR_CAP_AMBIENT, 1, CAP_SYS_NICE), 0);
    EXPECT_EQ(prctl(PR_CAP_AMBIENT, 9, CAP_SYS_NICE), -EINVAL);
    {
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_NICE), -EPERM);
        EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0), -EPERM);
    }
}

TEST_F(PrctlTest, LayoutValuesAreValidatedTogether)
{
    prctl_mm_map good = {0x10000, 0x20000, 0x30000, 0x40000, 0xbf000000, 0x50000, 0x60000,
                         0xbf800000, 0xbf800100, 0xbf800100, 0xbf800200};
    EXPECT_EQ(prctl_mm_map_validate(&good, RLIM_INFINITY), 0);
    struct {
        const char* name;
        unsigned long prctl_mm_map::*field;
        unsigned long value;
    } bad[] = {
        {"code start at its end", &prctl_mm_map::start_code, 0x20000},
        {"data start past its end", &prctl_mm_map::start_data, 0x40001},
        {"heap start past the break", &prctl_mm_map::start_brk, 0x60001},
        {"arguments past their end", &prctl_mm_map::arg_start, 0xbf800101},
        {"environment past its end", &prctl_mm_map::env_start, 0xbf800201},
        {"below the lowest mapping", &prctl_mm_map::start_code, 0x100},
        {"kernel address", &prctl_mm_map::env_end, 0xc0000000},
    };
    for (auto& b : bad) {
        prctl_mm_map m = good;
        m.*b.field = b.value;
        EXPECT_EQ(prctl_mm_map_validate(&m, RLIM_INFINITY), -EINVAL) << b.name;
    }
    // Heap 0x10000 plus data 0x10000 against the data limit.
    EXPECT_EQ(prctl_mm_map_validate(&good, 0x20000), 0);
    EXPECT_EQ(prctl_mm_map_validate(&good, 0x1ffff), -EINVAL);
}

TEST_F(PrctlTest, SetMmChangesOneValueOrTheSavedVector)
{
    me->mm = &mm;
    mm.start_code = 0x10000;
    mm.end_code = 0x20000;
    mm.start_data = mm.end_data = 0x30000;
    mm.start_brk = mm.brk = 0x40000;
    mm.start_stack = mm.arg_start = mm.arg_end = mm.env_start = mm.env_end = 0xbf000000;
    me->signal->rlim[RLIMIT_DATA] = {RLIM_INFINITY, RLIM_INFINITY};

    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x30000), -EINVAL) << "above the code end";
    EXPECT_EQ(mm.start_code, 0x10000u);
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, 0x28000), 0);
    EXPECT_EQ(mm.end_code, 0x28000u);
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_ARG_START, 0xbe000000), -EFAULT) << "no region there";
    EXPECT_EQ(prctl(PR_SET_MM, 14, 0x10000), -EINVAL);

    u32 vec[70];
    for (unsigned i = 0; i < 70; i++)
        vec[i] = 100 + i;
    mm.auxv_copy[2] = 55;
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, ptr(vec), 281), -EINVAL);
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, ptr(vec), 8), 0);
    EXPECT_EQ(mm.auxv_copy[0], 100u);
    EXPECT_EQ(mm.auxv_copy[1], 101u);
    EXPECT_EQ(mm.auxv_copy[2], 55u) << "only the first pair is replaced";
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, ptr(vec), 280), 0);
    EXPECT_EQ(mm.auxv_copy[67], 167u);
    EXPECT_EQ(mm.auxv_copy[68], 0u) << "the last pair ends the vector";
    EXPECT_EQ(mm.auxv_copy[69], 0u);
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 999), -EBADF);

    host::cred_scope unprivileged;
    unprivileged.unprivileged();
    EXPECT_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, 0x20000), -EPERM);
}

}  // namespace
}  // namespace varnu::procsvc_test
