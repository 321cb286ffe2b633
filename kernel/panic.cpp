// Panic, taint and warnings: the orderly stop, the record of what makes later reports less
// trustworthy, and the common parts of warning and oops reports.
#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/debug_locks.h>
#include <varnu/debugfs_attr.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kmsg_dump.h>
#include <varnu/mm.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/timer_list.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/reboot.h>
#include <varnu/sched.h>
#include <varnu/sched_debug.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include <asm/delay.h>

namespace varnu {

// Indexed by taint number: entry i describes bit i of taint_mask, so the order of the entries
// fixes both the bit and its column in the taint string. A set bit shows the first character, a
// clear one the second. With bit 9 alone set, the prefix is followed by G, eight spaces, W and
// eight more spaces.
const taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
    {'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
    {'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false},
    {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
    {'X', ' ', true},  {'T', ' ', true},
};

u32 taint_mask;
int panic_timeout = 1;
int panic_on_oops = 1;  // an oops ends the machine unless the sysctl says otherwise
int panic_on_warn;
int pause_on_oops;
u32 panic_print;
bool crash_dump_post_notifiers;
int oops_in_progress;
// Holds -1 while no processor has claimed the panic.
int panic_owner_cpu = -1;
long (*panic_blink)(int state);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_print, panic_print, uint, 0644);
core_param(crash_kexec_post_notifiers, crash_dump_post_notifiers, bool, 0644);

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

namespace {

constexpr int THIS_CPU = 0;  // one processor

char panic_text_buf[1024];
// Room for the 9 characters of the prefix, one character per flag and the terminator, which sizeof
// already counts.
char taint_buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
u64 oops_serial;
bool oops_serial_drawn;

long no_blink(int state)
{
    return 0;
}

// The first call draws a random start and later calls count up from it, so the end markers of one
// boot carry consecutive numbers.
u64 oops_serial_next()
{
    if (!oops_serial_drawn) {
        get_random_bytes(&oops_serial, sizeof(oops_serial));
        oops_serial_drawn = true;
    } else {
        oops_serial++;
    }
    return oops_serial;
}

__noreturn void stop_this_cpu()
{
    for (;;)
        ;
}

// Waits `ms` milliseconds in 100 ms steps, blinking every 200 ms. Returns only when `ms` is
// not 0 (0 waits for ever).
void panic_wait(unsigned long ms)
{
    static int state;
    unsigned long elapsed = 0, next_blink = 0;
    while (ms == 0 || elapsed < ms) {
        if (elapsed >= next_blink) {
            state ^= 1;
            // The hook's return value is counted as milliseconds already waited. With a hook that
            // returns 0 and `ms` at 1000, the loop makes ten steps and blinks at 0, 200, 400, 600
            // and 800.
            elapsed += (unsigned long)panic_blink(state);
            next_blink = elapsed + 200;
        }
        mdelay(100);
        elapsed += 100;
    }
}

}  // namespace

// ---- taint -------------------------------------------------------------------------------

void add_taint(unsigned flag, int lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && __debug_locks_off())
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    // Bits are only ORed in, and atomically, so callers that set different flags at once both
    // leave their mark. `flag` must be below 32, the width of the mask.
    __atomic_fetch_or(&taint_mask, u32(1) << flag, __ATOMIC_RELAXED);
}

int test_taint(unsigned flag)
{
    return (__atomic_load_n(&taint_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

u32 taint_mask_get()
{
    return __atomic_load_n(&taint_mask, __ATOMIC_RELAXED);
}

// The tainted text lives in one static buffer, so the next call overwrites what an earlier caller
// still points at.
const char* taint_flags_string()
{
    u32 mask = taint_mask_get();
    if (!mask)
        return "Not tainted";
    memcpy(taint_buf, "Tainted: ", 9);
    char* s = taint_buf + 9;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        *s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
    *s = '\0';
    return taint_buf;
}

// ---- panic -------------------------------------------------------------------------------

void panic(const char* fmt, ...)
{
    bool post_notifiers = crash_dump_post_notifiers;
    // Nothing may run beside the report: a tick or a device interrupt could print, take the
    // locks the report needs, or panic again from under it.
    local_irq_disable();

    int expected = -1;
    // A failed exchange leaves the current owner in `expected`. A panic raised again on the owning
    // processor, say from a notifier, therefore carries on with its report instead of spinning
    // here.
    if (!try_cmpxchg(&panic_owner_cpu, &expected, THIS_CPU) &&
        expected != THIS_CPU)
        stop_this_cpu();

    // A level of 0 is left alone, so a console set to that level is not raised by the panic.
    if (console_loglevel)
        console_loglevel = 15;
    oops_in_progress++;

    va_list args;
    va_start(args, fmt);
    size_t len = size_t(vscnprintf(panic_text_buf, sizeof(panic_text_buf), fmt, args));
    va_end(args);
    // The length leaves out the terminator, so len - 1 is the last character written, and the test
    // for zero keeps an empty message from indexing before the buffer. The newline goes because
    // the text is printed inside longer lines.
    if (len && panic_text_buf[len - 1] == '\n')
        panic_text_buf[len - 1] = '\0';
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_text_buf);

    // A recursive panic finds the counter above 1 and skips the stack, as does one that follows
    // TAINT_DIE.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    // With one processor there are no others to stop before the notifiers run.
    if (!post_notifiers)
        safe_buf_flush_panic();

    (void)atomic_notifier_call_chain(&panic_notifier_list, 0, panic_text_buf);

    // Runs whatever the setting, after the notifiers and before the dumpers, so that what the
    // notifiers logged is flushed first.
    safe_buf_flush_panic();
    kmsg_dump_run(KMSG_DUMP_PANIC);

    console_unblank_all();
    debug_locks_off();
    console_flush_panic(0);

    // Each tested bit of panic_print asks for one more report: a value of 3 runs
    // sched_show_state_filter and memory_summary_show.
    if (panic_print & (1u << 5))
        console_flush_panic(1);
    if (panic_print & (1u << 0))
        sched_show_state_filter(0);
    if (panic_print & (1u << 1))
        memory_summary_show(0, nullptr);
    if (panic_print & (1u << 2))
        timer_list_dump_all();

    // panic_wait calls the hook without a check, so it has to be set before the first wait.
    if (!panic_blink)
        panic_blink = no_blink;

    // A positive timeout waits that many seconds and then restarts, a negative one restarts at
    // once, and 0 skips both and stays halted.
    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..\n", panic_timeout);
        panic_wait((unsigned long)panic_timeout * 1000);
    }
    if (panic_timeout != 0) {
        reboot_mode_for_panic();
        emergency_restart();
    }
    printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s ]---\n", panic_text_buf);
    // Printing is suppressed before interrupts come back on, so that handlers running during the
    // endless wait do not print after the report.
    printk_suppressed = 1;
    local_irq_enable();
    panic_wait(0);
    stop_this_cpu();
}

void nmi_panic(exception_regs* regs, const char* msg)
{
    int expected = -1;
    if (try_cmpxchg(&panic_owner_cpu, &expected, THIS_CPU)) {
        // panic claims the processor itself.
        panic_owner_cpu = -1;
        panic("%s", msg);
    }
    // The interrupted code on this processor is already in the panic, so returning lets it finish
    // its report.
    if (expected == THIS_CPU)
        return;
    stop_this_cpu();
}

// ---- warnings and oops bookkeeping -------------------------------------------------------

void __warn_printk(const char* fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

void report_warning(const char* file, int line, unsigned long caller, unsigned taint,
                    exception_regs* regs, warn_args* args)
{
    if (file)
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", THIS_CPU, current->pid,
               file, line, reinterpret_cast<void*>(caller));
    else
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", THIS_CPU, current->pid,
               reinterpret_cast<void*>(caller));
    if (args) {
        va_list ap;
        // vprintk uses up the list it is given; the copy leaves the caller's list usable.
        va_copy(ap, args->args);
        vprintk(args->fmt, ap);
        va_end(ap);
    }
    if (panic_on_warn) {
        // A warning inside the panic must not panic again.
        panic_on_warn = 0;
        panic("panic_on_warn set ...\n");
    }
    modules_print_loaded();
    if (regs)
        arch_dump_registers(regs);
    else
        dump_stack();
    oops_end_marker();
    // Comes last, so a warning that turns into a panic does not record its taint.
    add_taint(taint, LOCKDEP_STILL_OK);
}

void oops_end_marker()
{
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_serial_next());
}

int oops_serial_init()
{
    // The number drawn here is not printed: if no marker came earlier, the first one shows the
    // random start plus one.
    oops_serial_next();
    return 0;
}
late_initcall(oops_serial_init);

namespace {

// "clear_warn_once": any number written lets every warn-once site warn once more.
int clear_warn_once_set(void* data, u64 val)
{
    bug_entries_clear_once();
    return 0;
}

constexpr char clear_warn_once_format[] = "%lld\n";
using clear_warn_once_file = debugfs_attr_file<nullptr, clear_warn_once_set, clear_warn_once_format>;

int clear_warn_once_init()
{
    (void)debugfs_create_file_unsafe("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_file::fops);
    return 0;
}

}  // namespace

device_initcall(clear_warn_once_init);

namespace {

// Lets the first oops print and holds later ones for pause_on_oops seconds.
bool pause_printing;
int pause_countdown;

// Both oops hooks call this. With pause_on_oops at 5, the call at the start of an oops sets the
// flag and returns at once; the call at its end counts down five seconds and clears the flag, so
// the next oops starts the cycle again. A call that arrives during the countdown waits for it to
// finish.
void pause_gate()
{
    irq_save_guard irq;
    if (!pause_printing) {
        pause_printing = true;
    } else if (pause_countdown == 0) {
        pause_countdown = pause_on_oops;
        while (pause_countdown > 0) {
            mdelay(1000);
            pause_countdown--;
        }
        // A negative pause_on_oops skips the loop and would leave the countdown negative, and
        // later calls would then no longer reach this branch.
        pause_countdown = 0;
        pause_printing = false;
    } else {
        while (READ_ONCE(pause_countdown) > 0)
            mdelay(1);
    }
}

}  // namespace

void oops_begin_hook()
{
    debug_locks_off();
    if (pause_on_oops)
        pause_gate();
}

void oops_end_hook()
{
    if (pause_on_oops)
        pause_gate();
    oops_end_marker();
    kmsg_dump_run(KMSG_DUMP_OOPS);
}

// Text other than "panic" is accepted and leaves panic_on_oops as it was.
int oops_option(char* text)
{
    if (!text)
        return -EINVAL;
    if (strcmp(text, "panic") == 0)
        panic_on_oops = 1;
    return 0;
}

}  // namespace varnu
