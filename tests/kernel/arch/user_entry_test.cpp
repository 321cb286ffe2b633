// The system-call table and its argument adapter, the signal frames over a real user page
// (delivery, the return through rt_sigreturn, faults half-way, the address limit), and the
// vDSO's own code run on the kernel's copy of the image and its data page.
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/syscall_arch.h>
#include <asm/tlbflush.h>
#include <asm/vdso.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
// Its page macros after the headers whose constants they would rename.
#include <asm/page.h>

#include "../../../arch/powerpc/kernel/syscall_entry.h"

#undef current
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long PAGE_A = 0x30000000;
constexpr unsigned long TOP_PAGE = 0xbffff000;

alignas(4096) u32 dir[1024];
alignas(4096) u32 table_a[1024];
alignas(4096) u32 table_top[1024];
alignas(4096) u8 page_a[4096];
alignas(4096) u8 page_top[4096];

// Two user pages for the running task: PAGE_A (nothing mapped around it) and the last user
// page below the kernel. Also stands the test thread in for a user task: its user_regs and
// blocked mask come back when the case ends.
struct user_task_fixture {
    u32* saved_dir;
    exception_regs* saved_regs;
    sigset_t saved_blocked;
    unsigned long saved_work;
    u32 saved_spefscr;
    int saved_spe_used;
    thread_fp_regs saved_fp;
    exception_frame frame{};
    exception_regs& regs = frame.regs;

    user_task_fixture()
    {
        task_struct* t = get_current();
        memset(dir, 0, sizeof(dir));
        memset(table_a, 0, sizeof(table_a));
        memset(table_top, 0, sizeof(table_top));
        memset(page_a, 0, sizeof(page_a));
        memset(page_top, 0, sizeof(page_top));
        const u32 bits = PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY | PTE_ACCESSED;
        dir[PAGE_A >> 22] = u32(reinterpret_cast<unsigned long>(table_a));
        table_a[(PAGE_A >> 12) & 0x3ff] = u32(__pa(page_a)) | bits;
        dir[TOP_PAGE >> 22] = u32(reinterpret_cast<unsigned long>(table_top));
        table_top[(TOP_PAGE >> 12) & 0x3ff] = u32(__pa(page_top)) | bits;
        saved_dir = t->thread.page_dir;
        t->thread.page_dir = dir;
        saved_regs = t->thread.user_regs;
        t->thread.user_regs = &regs;
        saved_blocked = t->blocked;
        saved_work = t->work_flags;
        saved_spefscr = u32(mfspr(SPRN_SPEFSCR));
        saved_spe_used = t->thread.spe_used;
        saved_fp = t->thread.fp_regs;
        for (unsigned i = 0; i < 32; i++)
            regs.gpr[i] = 0x1000 * i + 7;
        regs.nip = 0x10000100;
        regs.msr = MSR_USER;
        regs.lr = 0x10000200;
        regs.ctr = 0x55;
        regs.cr = 0x22000044;
        regs.xer = 0x20000000;
        regs.trap = 0xc00;
    }
    ~user_task_fixture()
    {
        task_struct* t = get_current();
        t->thread.page_dir = saved_dir;
        t->thread.user_regs = saved_regs;
        t->blocked = saved_blocked;
        t->work_flags = saved_work;
        t->thread.spe_used = saved_spe_used;
        t->thread.fp_regs = saved_fp;
        mtspr(SPRN_SPEFSCR, saved_spefscr);
        flush_tlb_va(PAGE_A, 0);
        flush_tlb_va(TOP_PAGE, 0);
    }
};

u32 word_at(unsigned long user_addr)
{
    u32 v = 0;
    if (get_user(v, reinterpret_cast<const u32 __user*>(user_addr)))
        return 0xdeadbeef;
    return v;
}

void handler_fn(int) {}

// A pattern in every floating-point doubleword of the thread, different for each seed.
void fill_fp(u64 seed)
{
    thread_fp_regs& fp = get_current()->thread.fp_regs;
    for (unsigned i = 0; i < 32; i++)
        fp.fpr[i] = seed * 0x0101010101010101ull + i;
    fp.fpscr = seed;
}

bool fp_is(u64 seed)
{
    const thread_fp_regs& fp = get_current()->thread.fp_regs;
    for (unsigned i = 0; i < 32; i++)
        if (fp.fpr[i] != seed * 0x0101010101010101ull + i)
            return false;
    return fp.fpscr == seed;
}

// ---- the table ----

long two_args(int a, s64 b)
{
    return a == -3 && b == 0x0000000500000006ll ? 1 : 0;
}

long pair_after_pointer(const char* p, s64 b, s64 c)
{
    return p == reinterpret_cast<const char*>(0x1234) && b == 0x100000002ll && c == -2 ? 1 : 0;
}

long narrow(u16 a, unsigned long b, int c, int d, int e, int f)
{
    return a == 0xbeef && b == 0xfffffffful && c == 1 && d == 2 && e == 3 && f == -1 ? 1 : 0;
}

int words(int a, unsigned long b, const char* c)
{
    return a == -3 && b == 0xfffffffful && c == reinterpret_cast<const char*>(0x1234) ? 1 : 0;
}

void syscall_table_and_adapter()
{
    // A 64-bit argument takes the next odd/even pair: r3:r4, r5:r6 or r7:r8.
    KTEST_EXPECT((syscall_detail::entry<&two_args>::call(-3, 0x77, 5, 6, 0, 0)) == 1);
    KTEST_EXPECT((syscall_detail::entry<&pair_after_pointer>::call(0x1234, 0x77, 1, 2, -1, -2)) == 1);
    KTEST_EXPECT((syscall_detail::entry<&narrow>::call(0x1beef, -1, 1, 2, 3, -1)) == 1);
    // What the table holds: a handler of register words is reached straight (the registers
    // past its arguments ignored); a narrow or 64-bit argument still goes through the adapter.
    KTEST_EXPECT((syscall_detail::entry<&words>::slot()(-3, -1, 0x1234, 7, 8, 9)) == 1);
    KTEST_EXPECT((syscall_detail::entry<&narrow>::slot()(0x1beef, -1, 1, 2, 3, -1)) == 1);
    KTEST_EXPECT((syscall_detail::entry<&two_args>::slot()(-3, 0x77, 5, 6, 0, 0)) == 1);

    KTEST_EXPECT(strcmp(syscall_name(3), "read") == 0);
    KTEST_EXPECT(strcmp(syscall_name(172), "rt_sigreturn") == 0);
    KTEST_EXPECT(strcmp(syscall_name(435), "clone3") == 0);
    KTEST_EXPECT(syscall_name(436) == nullptr);
    // Numbers without a service on this system, and unbuilt calls, answer -ENOSYS.
    static const unsigned none[] = {17, 31, 68, 69, 112, 224, 255, 257, 363, 366, 377, 389, 415};
    for (unsigned n : none) {
        KTEST_EXPECT(syscall_table.entry[n] == &syscall_ni);
        KTEST_EXPECT(syscall_table.entry[n](0, 0, 0, 0, 0, 0) == -ENOSYS);
    }
    KTEST_EXPECT(syscall_table.entry[3] != &syscall_ni);
    KTEST_EXPECT(syscall_table.entry[172] == &sys_rt_sigreturn);
    KTEST_EXPECT(syscall_table.entry[2] == &fork_stub);
}

// ---- signal frames ----

// The machine context written and read back: register words, the adjusted MSR, the stack
// trampoline, SPEFSCR; on the way back only LE is taken from the frame's MSR and SPEFSCR
// reaches the register itself.
void mcontext_round_trip()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    regs.msr |= 0x00800000;  // a VSX bit must not reach the frame
    mtspr(SPRN_SPEFSCR, 0x00000a00);
    const unsigned long mc = PAGE_A + 0x100;
    KTEST_EXPECT(mcontext_save(&regs, mc, 172) == 0);
    KTEST_EXPECT(word_at(mc + 4 * 5) == regs.gpr[5]);
    KTEST_EXPECT(word_at(mc + 4 * 31) == regs.gpr[31]);
    KTEST_EXPECT(word_at(mc + 4 * 32) == regs.nip);
    KTEST_EXPECT(word_at(mc + 4 * 36) == regs.lr);
    KTEST_EXPECT(word_at(mc + 132) == MSR_USER);
    KTEST_EXPECT(word_at(mc + 456) == 0x380000ac && word_at(mc + 460) == 0x44000002);
    KTEST_EXPECT(word_at(mc + 600) == 0x00000a00);

    // The frame asks for privilege, little-endian and SPE; a new SPEFSCR.
    u32 sneaky = (MSR_USER & ~MSR_PR) | 0x1 | MSR_SPE;
    KTEST_EXPECT(put_user(sneaky, reinterpret_cast<u32 __user*>(mc + 132)) == 0);
    KTEST_EXPECT(put_user(u32(0x00000123), reinterpret_cast<u32 __user*>(mc + 600)) == 0);
    KTEST_EXPECT(put_user(u32(0xabcd0001), reinterpret_cast<u32 __user*>(mc + 464)) == 0);
    exception_regs before = regs;
    for (unsigned i = 0; i < 32; i++)
        regs.gpr[i] = 0;
    regs.trap = 0xc01;
    KTEST_EXPECT(mcontext_restore(&regs, mc, 1) == 0);
    KTEST_EXPECT(memcmp(regs.gpr, before.gpr, sizeof(regs.gpr)) == 0);
    KTEST_EXPECT(regs.nip == before.nip && regs.lr == before.lr && regs.cr == before.cr);
    KTEST_EXPECT(regs.msr & MSR_PR);
    KTEST_EXPECT(regs.msr & 0x1);
    KTEST_EXPECT(!(regs.msr & MSR_SPE));  // reloaded lazily from the thread state
    KTEST_EXPECT(regs.trap == 0);
    KTEST_EXPECT(get_current()->thread.spe_used == 1 && get_current()->thread.spe_upper[0] == 0xabcd0001);
    KTEST_EXPECT(mfspr(SPRN_SPEFSCR) == 0x123 && get_current()->thread.spefscr == 0x123);
}

// A machine context at an address that is not word-aligned (a program may point
// swapcontext or sigreturn anywhere): it is written and read back through the general copy,
// without the word blocks' load- and store-multiples, which could not take it.
void mcontext_unaligned_round_trip()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    static const unsigned long contexts[] = {PAGE_A + 0x102, PAGE_A + 0x201};
    for (unsigned long mc : contexts) {
        KTEST_EXPECT(mcontext_save(&regs, mc, 0) == 0);
        exception_regs before = regs;
        for (unsigned i = 0; i < 32; i++)
            regs.gpr[i] = 0;
        regs.nip = regs.lr = 0;
        KTEST_EXPECT(mcontext_restore(&regs, mc, 1) == 0);
        KTEST_EXPECT(memcmp(regs.gpr, before.gpr, sizeof(regs.gpr)) == 0);
        KTEST_EXPECT(regs.nip == before.nip && regs.lr == before.lr);
    }
}

// A context that runs off the end of its page, or starts on the missing page before it (its
// MSR and SPEFSCR words on the page): the restore fails and changes nothing.
void mcontext_restore_fault_changes_nothing()
{
    user_task_fixture f;
    exception_regs before = f.regs;
    u32 spefscr = u32(mfspr(SPRN_SPEFSCR));
    fill_fp(3);
    // The register words are on the page, the floating-point words run off it; then the
    // first 64 bytes of the register words lie below it.
    const unsigned long contexts[] = {PAGE_A + 4096 - 400, PAGE_A - 64};
    for (unsigned long mc : contexts) {
        KTEST_EXPECT(mcontext_restore(&f.regs, mc, 1) == 1);
        KTEST_EXPECT(memcmp(&f.regs, &before, sizeof(before)) == 0);
        KTEST_EXPECT(fp_is(3));
        KTEST_EXPECT(mfspr(SPRN_SPEFSCR) == spefscr);
    }
    // Not even a write to a page that is not there.
    KTEST_EXPECT(mcontext_save(&f.regs, PAGE_A + 4096 - 400, 0) == 1);
}

signal_delivery rt_delivery(int sig)
{
    signal_delivery k{};
    k.sig = sig;
    k.ka.handler = &handler_fn;
    k.ka.flags = SA_SIGINFO;
    k.info.si_signo = sig;
    k.info.si_code = -6;
    return k;
}

// An RT frame below the stack pointer, the registers a handler sees, and rt_sigreturn
// giving back every register exactly.
void rt_frame_and_return()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    const unsigned long sp = PAGE_A + 4000;
    regs.gpr[1] = sp;
    exception_regs before = regs;
    sigset_t old{};
    old.sig[0] = 0x5;
    old.sig[1] = 0x80000000;
    signal_delivery k = rt_delivery(10);
    KTEST_EXPECT(handle_rt_signal32(&k, &old, get_current()) == 0);
    const unsigned long frame = (sp - 1536) & ~0xful;
    KTEST_EXPECT(regs.gpr[1] == frame - 80 && word_at(frame - 80) == sp);
    KTEST_EXPECT(regs.gpr[3] == 10 && regs.gpr[4] == frame && regs.gpr[5] == frame + 128 && regs.gpr[6] == frame);
    KTEST_EXPECT(regs.nip == reinterpret_cast<unsigned long>(&handler_fn));
    KTEST_EXPECT(word_at(frame) == 10);                       // siginfo: si_signo
    KTEST_EXPECT(word_at(frame + 128 + 48) == frame + 320);   // the machine context
    KTEST_EXPECT(word_at(frame + 180) == 0x5 && word_at(frame + 184) == 0x80000000);
    // No vDSO in this address space: the trampoline on the stack.
    KTEST_EXPECT(regs.lr == frame + 776 && word_at(frame + 776) == 0x380000ac);

    // The handler returns: the trampoline's rt_sigreturn with r1 back at newsp.
    regs.gpr[3] = 0;
    regs.trap = 0xc01;
    get_current()->work_flags &= ~static_cast<unsigned long>(WF_RESTORE_ALL);
    KTEST_EXPECT(sys_rt_sigreturn(0, 0, 0, 0, 0, 0) == 0);
    KTEST_EXPECT(memcmp(regs.gpr, before.gpr, sizeof(regs.gpr)) == 0);
    KTEST_EXPECT(regs.nip == before.nip && regs.lr == before.lr && regs.cr == before.cr &&
                 regs.ctr == before.ctr && regs.xer == before.xer);
    KTEST_EXPECT(regs.trap == 0);
    KTEST_EXPECT(get_current()->work_flags & WF_RESTORE_ALL);
    KTEST_EXPECT(get_current()->blocked.sig[0] == 0x5);
}

// A classic frame: the signal context words and the sigreturn trampoline.
void classic_frame()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    const unsigned long sp = PAGE_A + 4096;
    regs.gpr[1] = sp;
    sigset_t old{};
    old.sig[0] = 0x100;
    old.sig[1] = 0x2;
    signal_delivery k = rt_delivery(12);
    k.ka.flags = 0;
    unsigned long r5 = regs.gpr[5];
    KTEST_EXPECT(handle_signal32(&k, &old, get_current()) == 0);
    const unsigned long frame = (sp - 1248) & ~0xful;
    KTEST_EXPECT(regs.gpr[1] == frame - 64 && regs.gpr[3] == 12 && regs.gpr[4] == frame && regs.gpr[5] == r5);
    KTEST_EXPECT(word_at(frame + 28) == frame + 32 && word_at(frame + 16) == 12);
    KTEST_EXPECT(word_at(frame + 24) == 0x100 && word_at(frame + 12) == 0x2);
    KTEST_EXPECT(regs.lr == frame + 488 && word_at(frame + 488) == 0x38000077);
}

// A classic frame and the return through sigreturn: every register and the floating-point
// state come back exactly, the mask from the signal context's two words.
void classic_frame_and_return()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    task_struct* t = get_current();
    const unsigned long sp = PAGE_A + 4000;
    regs.gpr[1] = sp;
    exception_regs before = regs;
    fill_fp(5);
    sigset_t old{};
    old.sig[0] = 0x5;
    old.sig[1] = 0x80000000;
    signal_delivery k = rt_delivery(12);
    k.ka.flags = 0;
    KTEST_EXPECT(handle_signal32(&k, &old, t) == 0);
    const unsigned long frame = (sp - 1248) & ~0xful;
    KTEST_EXPECT(word_at(frame + 20) == reinterpret_cast<unsigned long>(&handler_fn));
    KTEST_EXPECT(t->thread.fp_regs.fpscr == 0);  // the handler starts with a clear FPSCR

    // The handler ran: its registers, mask and floating-point state are gone on return.
    for (unsigned i = 2; i < 32; i++)
        regs.gpr[i] = 0;
    regs.trap = 0xc01;
    sigemptyset(&t->blocked);
    fill_fp(9);
    t->work_flags &= ~static_cast<unsigned long>(WF_RESTORE_ALL);
    KTEST_EXPECT(sys_sigreturn(0, 0, 0, 0, 0, 0) == 0);
    KTEST_EXPECT(memcmp(regs.gpr, before.gpr, sizeof(regs.gpr)) == 0);
    KTEST_EXPECT(regs.nip == before.nip && regs.lr == before.lr && regs.cr == before.cr &&
                 regs.ctr == before.ctr && regs.xer == before.xer && regs.msr == before.msr);
    KTEST_EXPECT(regs.trap == 0);
    KTEST_EXPECT(fp_is(5));
    KTEST_EXPECT(t->blocked.sig[0] == 0x5 && t->blocked.sig[1] == 0x80000000);
    KTEST_EXPECT(t->work_flags & WF_RESTORE_ALL);
    KTEST_EXPECT(!sigismember(&t->pending.signal, SIGSEGV));
}

// sigreturn whose signal context runs off its page, or names a machine context that does:
// a bad frame, SIGSEGV forced, the registers untouched.
void sigreturn_bad_signal_context()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    task_struct* t = get_current();
    struct {
        const char* name;
        unsigned long sc;       // the signal context (r1 + 64)
        unsigned long mcontext; // written at sc + 28 when that is on the page
    } cases[] = {
        {"the mask words off the page", PAGE_A + 4096 - 16, 0},
        {"the machine context off the page", PAGE_A + 0x100, PAGE_A + 4096 - 400},
        {"the machine context above the limit", PAGE_A + 0x100, 0xc0000000 - 512},
    };
    for (auto& c : cases) {
        bool ok = true;
        if (c.mcontext)
            ok &= KTEST_EXPECT(put_user(u32(c.mcontext), reinterpret_cast<u32 __user*>(c.sc + 28)) == 0);
        regs.gpr[1] = c.sc - 64;
        fill_fp(7);
        exception_regs before = regs;
        ok &= KTEST_EXPECT(sys_sigreturn(0, 0, 0, 0, 0, 0) == 0);
        ok &= KTEST_EXPECT(memcmp(&regs, &before, sizeof(regs)) == 0);
        ok &= KTEST_EXPECT(fp_is(7));
        ok &= KTEST_EXPECT(sigismember(&t->pending.signal, SIGSEGV));
        if (!ok)
            printk(KERN_ERR "ktest: in the case of %s\n", c.name);
        sigdelset(&t->pending.signal, SIGSEGV);
        recalc_sigpending();
    }
}

// The last user byte may hold the frame's last byte; a stack pointer above it gets no
// frame (the delivery fails and the registers are untouched).
void frames_at_the_user_limit()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    sigset_t old{};
    signal_delivery k = rt_delivery(10);
    regs.gpr[1] = 0xc0000000;
    KTEST_EXPECT(handle_rt_signal32(&k, &old, get_current()) == 0);
    KTEST_EXPECT(regs.gpr[4] == 0xc0000000 - 1536);

    regs.gpr[1] = 0xc0000010;
    exception_regs before = regs;
    KTEST_EXPECT(handle_rt_signal32(&k, &old, get_current()) == 1);
    KTEST_EXPECT(memcmp(&regs, &before, sizeof(regs)) == 0);
}

// sigreturn with r1 pointing above the limit: a bad frame, SIGSEGV forced, the registers
// untouched.
void sigreturn_above_the_limit()
{
    user_task_fixture f;
    exception_regs& regs = f.regs;
    regs.gpr[1] = 0xbffffff0;
    exception_regs before = regs;
    KTEST_EXPECT(sys_rt_sigreturn(0, 0, 0, 0, 0, 0) == 0);
    KTEST_EXPECT(memcmp(&regs, &before, sizeof(regs)) == 0);
    KTEST_EXPECT(sigismember(&get_current()->pending.signal, SIGSEGV));
    sigdelset(&get_current()->pending.signal, SIGSEGV);
    recalc_sigpending();
}

// swapcontext: a size below the context is refused; null contexts do nothing.
void swapcontext_sizes()
{
    user_task_fixture f;
    KTEST_EXPECT(swap_user_context(PAGE_A, 0, 1183) == -EINVAL);
    KTEST_EXPECT(swap_user_context(0, 0, 1184) == 0);
    KTEST_EXPECT(swap_user_context(PAGE_A + 3400, 0, 1184) == -EFAULT);  // its machine context runs off the page
    KTEST_EXPECT(swap_user_context(PAGE_A, 0, 1184) == 0);
    KTEST_EXPECT(word_at(PAGE_A + 48) == PAGE_A + 192 && word_at(PAGE_A + 192 + 4 * 7) == f.regs.gpr[7]);
}

// ---- the vDSO ----

void vdso_image_prepared()
{
    KTEST_EXPECT(vdso_enabled_flag && vdso_text_pages == 2);
    const u8* img = reinterpret_cast<const u8*>(vdso32_image_start);
    KTEST_EXPECT(img[0] == 0x7f && img[1] == 'E' && img[5] == 2);  // ELF, big-endian
    const u32* st = reinterpret_cast<const u32*>(img + vdso_sigreturn_offset);
    const u32* rt = reinterpret_cast<const u32*>(img + vdso_rt_sigreturn_offset);
    KTEST_EXPECT(st[0] == 0x38000077 && st[1] == 0x44000002);
    KTEST_EXPECT(rt[0] == 0x380000ac && rt[1] == 0x44000002);
    // The data page right behind the image pages, with the implemented calls marked.
    KTEST_EXPECT(reinterpret_cast<const char*>(&vdso32_data_page) == vdso32_image_start + 8192);
    const vdso_data_page& d = vdso32_data_page;
    KTEST_EXPECT(d.syscall_map[0] & (0x80000000u >> 3));        // read
    KTEST_EXPECT(!(d.syscall_map[0] & (0x80000000u >> 17)));    // break
    KTEST_EXPECT(d.dcache_block_size == 32 && d.dcache_log_block_size == 5);
    KTEST_EXPECT(d.tb_ticks_per_sec != 0 && !(d.update_count & 1));
}

struct time32 {
    u32 sec;
    u32 sub;
};
using vdso_time_fn = long (*)(long, time32*);

s64 ns_of(s64 sec, s64 ns)
{
    return sec * 1000000000ll + ns;
}

// The vDSO's own reader, run on the kernel's copy of the image and data page, agrees with
// the kernel's clocks: between a reading before and one after it (to the microsecond the
// fixed-point conversion may lose), for the real-time and the monotonic clock.
void vdso_clock_gettime_agrees()
{
    long off = vdso_find_symbol("__kernel_clock_gettime");
    KTEST_EXPECT(off > 0);
    if (off <= 0)
        return;
    auto fn = reinterpret_cast<vdso_time_fn>(vdso32_image_start + off);
    for (int clock = 0; clock <= 1; clock++) {
        timespec64 a, b;
        time32 v{};
        if (clock == 0)
            ktime_get_real_ts64(&a);
        else
            ktime_get_ts64(&a);
        long r = fn(clock, &v);
        if (clock == 0)
            ktime_get_real_ts64(&b);
        else
            ktime_get_ts64(&b);
        KTEST_EXPECT(r == 0);
        KTEST_EXPECT(v.sub < 1000000000u);
        s64 got = ns_of(v.sec, v.sub);
        KTEST_EXPECT(got >= ns_of(a.tv_sec, a.tv_nsec) - 1000 && got <= ns_of(b.tv_sec, b.tv_nsec) + 1000);
    }
    long res_off = vdso_find_symbol("__kernel_clock_getres");
    KTEST_EXPECT(res_off > 0);
    if (res_off > 0) {
        time32 res{1, 1};
        KTEST_EXPECT(reinterpret_cast<vdso_time_fn>(vdso32_image_start + res_off)(1, &res) == 0);
        KTEST_EXPECT(res.sec == 0 && res.sub == vdso32_data_page.hrtimer_res);
    }
    KTEST_EXPECT(vdso_find_symbol("__kernel_no_such_thing") < 0);
}

}  // namespace

extern const test_case user_entry_cases[] = {
    {"syscall_table_and_adapter", syscall_table_and_adapter},
    {"sigframe_mcontext_round_trip", mcontext_round_trip},
    {"sigframe_mcontext_unaligned_round_trip", mcontext_unaligned_round_trip},
    {"sigframe_restore_fault_changes_nothing", mcontext_restore_fault_changes_nothing},
    {"sigframe_rt_frame_and_return", rt_frame_and_return},
    {"sigframe_classic_frame", classic_frame},
    {"sigframe_classic_frame_and_return", classic_frame_and_return},
    {"sigframe_sigreturn_bad_signal_context", sigreturn_bad_signal_context},
    {"sigframe_frames_at_the_user_limit", frames_at_the_user_limit},
    {"sigframe_sigreturn_above_the_limit", sigreturn_above_the_limit},
    {"sigframe_swapcontext_sizes", swapcontext_sizes},
    {"vdso_image_prepared", vdso_image_prepared},
    {"vdso_clock_gettime_agrees", vdso_clock_gettime_agrees},
};
extern const unsigned user_entry_case_count = sizeof(user_entry_cases) / sizeof(user_entry_cases[0]);

}  // namespace varnu::ktest
