// Consoles and the console lock. Whoever releases the lock prints every log record the
// consoles have not seen yet, one record at a time, filtered by level.
#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/cpuhotplug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irq_work.h>
#include <varnu/kernel.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/semaphore.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/syslog.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>

#include "internal.h"

#include <asm/sections.h>

namespace varnu {

// Singly linked list, changed under console_lock. A console that takes the CONSOLE_DEVICE role
// goes to the head, and when it leaves, the role passes to the new head.
console* console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
component_param(printk, console_suspend, console_suspend_enabled, bool, 0644);

namespace {

constexpr unsigned MAX_PREFERRED = 8;
constexpr int CONSOLE_INDEX_MAX = 32767;  // console::index is 16-bit signed

struct preferred_console {
    char name[16];
    int index;
    char* options;
} preferred_consoles[MAX_PREFERRED];

// Entry of the last console asked for, or -1 when none was; register_console then falls back to a
// console that nobody named.
int preferred_console_index = -1;
bool preferred_found;
u32 extended_console_count;
u32 console_syslog_format;
u32 keep_bootcon;

// Holders may sleep; console_trylock works from any context.
DEFINE_SEMAPHORE(console_semaphore);

u32 console_lock_held;
u32 console_may_resched;
// Set only while console_print_one is calling the drivers; console_trylock_handover spins only
// when it sees another task here.
task_struct* console_printer;
u8 console_handover_waiter;
// Sequence number and buffer position of the next record for the consoles. They must move
// together: one detects the end of the log and dropped records, the other finds the record.
u64 console_next_seq;
u32 console_next_idx;
console* replay_console;
u64 replay_stop_seq;

// These buffers have no lock of their own; they belong to whoever is printing under the console
// lock.
char text_buf[1024];
char ext_text_buf[8192];

}  // namespace

// ---- the lock ----------------------------------------------------------------------------

void console_lock()
{
    down(&console_semaphore);
    console_lock_held = 1;
    console_may_resched = 1;
}

int console_trylock()
{
    bool taken;
    {
        printk_safe_irq_guard g;
        taken = down_trylock(&console_semaphore) == 0;
    }
    if (!taken)
        return 0;
    console_lock_held = 1;
    // The caller may be unable to sleep, so console_unlock must not yield on its behalf.
    console_may_resched = 0;
    return 1;
}

int is_console_locked()
{
    return int(console_lock_held);
}

void console_conditional_schedule()
{
    if (console_may_resched)
        _cond_resched();
}

// Takes the lock at once, or waits for the task that is printing to pass it on. The waiter sets
// console_handover_waiter and spins with interrupts off until the printer clears it after its
// current record. The semaphore is not released in between, so the new owner must end with
// console_unlock. 0 means that there was no other printer to wait for, or that somebody was
// already waiting.
int console_trylock_handover()
{
    if (console_trylock())
        return 1;
    printk_safe_irq_guard g;
    if (!console_handover_waiter && console_printer && console_printer != current) {
        WRITE_ONCE(console_handover_waiter, 1);
        while (READ_ONCE(console_handover_waiter))
            ;
        return 1;
    }
    return 0;
}

namespace {

enum class print_step { printed, done, handed_over };

// Whether any console would show a record. While none would (a console driver taking its
// line over unregisters and registers it again), records stay pending for the next one
// instead of being consumed unseen.
bool console_usable()
{
    for (console* con = console_drivers; con; con = con->next)
        if ((con->flags & CONSOLE_ENABLED) && con->write)
            return true;
    return false;
}

// Prints the next record the consoles have not seen, with interrupts off inside a printk-safe
// section, as the console drivers expect.
print_step console_print_one()
{
    printk_safe_irq_guard g;
    if (!console_usable())
        return print_step::done;
    size_t len = 0;
    // The log has overwritten records the consoles had not reached. With console_next_seq 100 and
    // oldest_seq 130, the line reports 30 dropped messages and printing resumes at 130. The next
    // record's text is put behind that line in text_buf.
    if (console_next_seq < oldest_seq) {
        len = size_t(scnprintf(text_buf, sizeof(text_buf), "** %llu printk messages dropped **\n",
                               (unsigned long long)(oldest_seq - console_next_seq)));
        console_next_seq = oldest_seq;
        console_next_idx = oldest_idx;
    }
    const printk_log_record* rec = nullptr;
    // Filtered records are consumed too, so raising the level later does not bring them back. With
    // console_loglevel 4, a record of level 6 is passed over and one of level 3 stops the loop.
    while (console_next_seq != next_seq) {
        rec = log_record_at(console_next_idx);
        if (ignore_loglevel || rec->level < console_loglevel)
            break;
        console_next_idx = log_next(console_next_idx);
        console_next_seq++;
        rec = nullptr;
    }
    if (!rec)
        return print_step::done;
    // The test is >= because the loop above may have stepped past the exact stop record.
    if (replay_console && console_next_seq >= replay_stop_seq)
        replay_console = nullptr;
    len += record_format_text(rec, console_syslog_format & 1, printk_time, text_buf + len,
                              sizeof(text_buf) - len);
    size_t ext_len = 0;
    if (extended_console_count)
        ext_len = record_format_extended(rec, console_next_seq, ext_text_buf, sizeof(ext_text_buf));
    console_next_idx = log_next(console_next_idx);
    console_next_seq++;

    console_printer = current;
    for (console* con = console_drivers; con; con = con->next) {
        if (replay_console && con != replay_console)
            continue;
        if (!(con->flags & CONSOLE_ENABLED) || !con->write)
            continue;
        if (con->flags & CONSOLE_EXTENDED)
            con->write(con, ext_text_buf, unsigned(ext_len));
        else
            con->write(con, text_buf, unsigned(len));
    }
    console_printer = nullptr;
    if (console_handover_waiter) {
        // The waiter now owns the lock; it prints what is left.
        WRITE_ONCE(console_handover_waiter, 0);
        return print_step::handed_over;
    }
    return print_step::printed;
}

}  // namespace

// Prints until nothing is left, then releases the semaphore. Taking and dropping the lock with
// nothing in between, as console_cpu_kick does, is therefore enough to flush pending records.
void console_unlock()
{
    for (;;) {
        // Saved and cleared first, so that a driver calling console_conditional_schedule from its
        // write, where interrupts are off, does not sleep. The saved copy decides whether to yield
        // between records.
        bool may_resched = console_may_resched;
        console_may_resched = 0;
        print_step step;
        while ((step = console_print_one()) == print_step::printed) {
            // Interrupts are on again here: a holder that slept for the lock may yield.
            if (may_resched)
                _cond_resched();
        }
        // The waiter already owns the semaphore and console_lock_held stays 1; releasing either
        // here would take the lock away from it.
        if (step == print_step::handed_over)
            return;
        console_lock_held = 0;
        {
            printk_safe_irq_guard g;
            up(&console_semaphore);
        }
        // A record may have arrived after the last print but before up, when its writer could not
        // get the lock. It is printed in another round, or by whoever holds the lock if the
        // trylock fails. The usable test keeps this from looping over records that no console can
        // take.
        if (console_next_seq == next_seq || !console_usable() || !console_trylock())
            return;
    }
}

void console_stop(console* con)
{
    console_lock();
    con->flags &= u16(~CONSOLE_ENABLED);
    console_unlock();
}

// The consoles share one log position, so con does not get the records that others printed while
// it was stopped.
void console_start(console* con)
{
    console_lock();
    con->flags |= CONSOLE_ENABLED;
    console_unlock();
}

void console_output_defer()
{
    if (!printk_ready)
        return;
    // The value 2 asks for console output and 1 for waking log readers; klogd_work_run serves
    // both.
    printk_pending |= 2;
    irq_work_queue(&klogd_work);
}

void klogd_work_run()
{
    // The bits are taken and cleared before they are acted on, so a request made during the work
    // stays set for a later run.
    u32 pending = xchg(&printk_pending, 0);
    if (pending & 1)
        wake_up_interruptible(&log_wait);
    if ((pending & 2) && console_trylock())
        console_unlock();
}

void console_unblank_all()
{
    // During an oops the holder may be the code that crashed: only try.
    if (oops_in_progress) {
        if (down_trylock(&console_semaphore))
            return;
    } else {
        down(&console_semaphore);
    }
    console_lock_held = 1;
    console_may_resched = 0;
    for (console* con = console_drivers; con; con = con->next) {
        if ((con->flags & CONSOLE_ENABLED) && con->unblank)
            con->unblank();
    }
    console_unlock();
}

void console_flush_panic(int mode)
{
    // Whatever the lock's state, the panicking processor prints now.
    if (!console_trylock())
        console_lock_held = 1;
    console_may_resched = 0;
    // Mode 1 moves back to the oldest record still in the buffer, so records already shown are
    // printed again; other modes print only what is pending.
    if (mode == 1) {
        printk_safe_irq_guard g;
        console_next_seq = oldest_seq;
        console_next_idx = oldest_idx;
    }
    console_unlock();
}

tty_driver* console_tty_driver_lookup(int* index)
{
    tty_driver* driver = nullptr;
    console_lock();
    for (console* c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

// ---- registration ------------------------------------------------------------------------

namespace {

bool console_listed(const console* con)
{
    for (console* c = console_drivers; c; c = c->next) {
        if (c == con)
            return true;
    }
    return false;
}

// Takes a console off the list without a word: 0, or 1 when it was not listed.
int console_unlink(console* con);

}  // namespace

// First decides whether newcon is wanted, by the preferred table or as the fallback; one that does
// not end up enabled is left off the list without a message. An enabled one is listed, gets old
// records if it asks for replay, and may push out the boot consoles.
void register_console(console* newcon)
{
    if (console_listed(newcon)) {
        WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
        return;
    }
    if (newcon->flags & CONSOLE_BOOT) {
        for (console* c = console_drivers; c; c = c->next) {
            if (!(c->flags & CONSOLE_BOOT)) {
                printk(KERN_INFO "printk: Too late to register bootconsole %s%d\n", newcon->name,
                       newcon->index);
                return;
            }
        }
    }
    console* boot_head =
        (console_drivers && (console_drivers->flags & CONSOLE_BOOT)) ? console_drivers : nullptr;
    // Worked out again while the list is empty or led by a boot console, so a boot console taken
    // as the fallback does not count as the choice of a real one.
    if (!preferred_found || boot_head || !console_drivers)
        preferred_found = preferred_console_index >= 0;

    if (!preferred_found) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CONSOLE_ENABLED;
            if (newcon->device) {
                newcon->flags |= CONSOLE_DEVICE;
                preferred_found = true;
            }
        }
    }

    for (unsigned i = 0; i < MAX_PREFERRED && preferred_consoles[i].name[0]; i++) {
        preferred_console& pc = preferred_consoles[i];
        if (newcon->match && newcon->match(newcon, pc.name, pc.index, pc.options) == 0) {
            // the driver took the entry itself
        } else {
            if (strcmp(pc.name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0) {
                if (newcon->index != pc.index)
                    continue;
            } else {
                newcon->index = s16(pc.index);
            }
            if (newcon->setup && newcon->setup(newcon, pc.options) != 0)
                break;
        }
        newcon->flags |= CONSOLE_ENABLED;
        if (int(i) == preferred_console_index) {
            newcon->flags |= CONSOLE_DEVICE;
            preferred_found = true;
        }
        break;
    }

    if (!(newcon->flags & CONSOLE_ENABLED))
        return;

    // The boot console has shown the old messages already.
    if (boot_head && (newcon->flags & (CONSOLE_DEVICE | CONSOLE_BOOT)) == CONSOLE_DEVICE)
        newcon->flags &= u16(~CONSOLE_REPLAY);

    console_lock();
    // The device console goes to the head and the old head loses the flag. Others go in second
    // place, which leaves the head alone.
    if ((newcon->flags & CONSOLE_DEVICE) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= u16(~CONSOLE_DEVICE);
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    if (newcon->flags & CONSOLE_EXTENDED)
        extended_console_count++;
    // Rewinds the shared position to the syslog reader's, and console_unlock below prints the
    // backlog. With console_next_seq 50 and syslog_next_seq 10, records 10 to 49 go to newcon
    // alone, and from 50 on the others take part again.
    if (newcon->flags & CONSOLE_REPLAY) {
        printk_safe_irq_guard g;
        replay_stop_seq = console_next_seq;
        replay_console = newcon;
        console_next_seq = syslog_next_seq;
        console_next_idx = syslog_next_idx;
    }
    console_unlock();
    console_active_notify();

    // The real console takes over from the boot consoles. They usually drive the same line,
    // so they leave the list before the hand-over is announced: each line of it is shown
    // once, on the console that stays.
    console* retired = nullptr;
    if (boot_head && (newcon->flags & (CONSOLE_DEVICE | CONSOLE_BOOT)) == CONSOLE_DEVICE &&
        !keep_bootcon) {
        console** tail = &retired;
        for (console* c = console_drivers; c;) {
            // Read before console_unlink, which clears c->next. The cleared link also ends the
            // retired chain properly when c is appended.
            console* next = c->next;
            if (c->flags & CONSOLE_BOOT) {
                console_unlink(c);
                *tail = c;
                tail = &c->next;
            }
            c = next;
        }
    }

    printk(KERN_INFO "printk: %sconsole [%s%d] enabled\n",
           (newcon->flags & CONSOLE_BOOT) ? "boot" : "", newcon->name, newcon->index);

    while (retired) {
        console* next = retired->next;
        retired->next = nullptr;
        printk(KERN_INFO "printk: %sconsole [%s%d] disabled\n", "boot", retired->name, retired->index);
        retired = next;
    }
}

int unregister_console(console* con)
{
    // Printed before the unlink, so that con itself can still show it.
    printk(KERN_INFO "printk: %sconsole [%s%d] disabled\n",
           (con->flags & CONSOLE_BOOT) ? "boot" : "", con->name, con->index);
    return console_unlink(con);
}

namespace {

int console_unlink(console* con)
{
    int res = 1;
    console_lock();
    for (console** pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == con) {
            *pp = con->next;
            con->next = nullptr;
            res = 0;
            if (con->flags & CONSOLE_EXTENDED)
                extended_console_count--;
            break;
        }
    }
    // If this kept pointing at a console off the list, console_print_one would skip all the others
    // until the stop record.
    if (replay_console == con)
        replay_console = nullptr;
    if (console_drivers && (con->flags & CONSOLE_DEVICE))
        console_drivers->flags |= CONSOLE_DEVICE;
    con->flags &= u16(~CONSOLE_ENABLED);
    console_unlock();
    console_active_notify();
    return res;
}

}  // namespace

// Adds a name and index, or finds them in the table; either way the entry becomes the preferred
// one, so the last request wins. After console=ttyS0 and then console=tty0, the preferred index is
// 1 and ttyS0 is merely enabled. A ninth distinct entry is -E2BIG.
int console_add_preferred(const char* name, int idx, char* options)
{
    unsigned i = 0;
    for (; i < MAX_PREFERRED && preferred_consoles[i].name[0]; i++) {
        if (strcmp(preferred_consoles[i].name, name) == 0 && preferred_consoles[i].index == idx) {
            preferred_console_index = int(i);
            return 0;
        }
    }
    if (i == MAX_PREFERRED)
        return -E2BIG;
    preferred_console& pc = preferred_consoles[i];
    size_t n = min(strlen(name), sizeof(pc.name) - 1);
    memcpy(pc.name, name, n);
    pc.name[n] = '\0';
    pc.index = idx;
    // Only the pointer is kept, so the text must stay in place as long as the table is used. A
    // repeated entry keeps its first options.
    pc.options = options;
    preferred_console_index = int(i);
    return 0;
}

// ---- boot options ------------------------------------------------------------------------

int console_option(char* text)
{
    if (!text[0] || strcmp(text, "null") == 0) {
        (void)console_add_preferred("ttynull", 0, nullptr);
        return 1;
    }
    char buf[20];
    size_t n;
    if (isdigit(text[0])) {
        memcpy(buf, "ttyS", 4);
        n = min(strlen(text), size_t(15));
        memcpy(buf + 4, text, n);
        n += 4;
    } else {
        n = min(strlen(text), sizeof(buf) - 1);
        memcpy(buf, text, n);
    }
    buf[n] = '\0';

    char* options = strchr(text, ',');
    if (options)
        *options++ = '\0';

    char* s = buf;
    while (*s && !isdigit(*s) && *s != ',')
        s++;
    // The index must fit a console's 16-bit line number: a larger one would wrap onto a
    // line the user did not name.
    int idx = 0;
    char* end = s;
    for (; isdigit(*end); end++) {
        int digit = *end - '0';
        // Tested before multiplying. At idx 3276 a digit of 7 passes, as (32767 - 7) / 10 is 3276,
        // and gives 32767; a digit of 8 lowers the limit to 3275 and is refused. The -1 then
        // sticks, since both branches need idx >= 0.
        if (idx >= 0 && idx > (CONSOLE_INDEX_MAX - digit) / 10)
            idx = -1;  // refused below, once the whole name is known
        else if (idx >= 0)
            idx = idx * 10 + digit;
    }
    if (idx < 0) {
        printk(KERN_ERR "printk: console=%.*s: line number out of range (at most %d)\n",
               int(end - buf), buf, CONSOLE_INDEX_MAX);
        return 1;
    }
    *s = '\0';
    (void)console_add_preferred(buf, idx, options);
    console_set_on_cmdline = 1;
    return 1;
}

int console_msg_format_option(char* text)
{
    if (strcmp(text, "syslog") == 0)
        console_syslog_format |= 1;
    else if (strcmp(text, "default") == 0)
        console_syslog_format &= ~1u;
    return 1;
}

int keep_bootcon_option(char* text)
{
    keep_bootcon = 1;
    printk(KERN_INFO "printk: debug: skip boot console de-registration.\n");
    return 0;
}

int no_console_suspend_option(char* text)
{
    console_suspend_enabled = 0;
    return 1;
}

// ---- start-up ----------------------------------------------------------------------------

void console_setup_boot()
{
    // Every terminal gets N_TTY as its first discipline, so it is there before any console.
    n_tty_ldisc_init();
    for (initcall_t const* call = console_initcalls_begin(); call < console_initcalls_end(); call++)
        (*call)();
}

namespace {

// In the start-up area, which is freed after boot (an image without one has none).
bool in_init_memory(const void* p)
{
    kernel_text_ranges r;
    auto a = reinterpret_cast<unsigned long>(p);
    return image_text_ranges(&r) && a >= r.init_start && a < r.init_end;
}

template <typename F>
bool fn_in_init_memory(F* fn)
{
    // An unset callback counts as outside the area.
    return fn && in_init_memory(reinterpret_cast<const void*>(fn));
}

}  // namespace

int printk_late_checks()
{
    for (console* c = console_drivers; c;) {
        console* next = c->next;
        // A console left on the list after the area is freed would be called through stale memory.
        // The structure, its data and the callbacks that can run after registration are tested.
        if ((c->flags & CONSOLE_BOOT) &&
            (in_init_memory(c) || fn_in_init_memory(c->write) || fn_in_init_memory(c->read) ||
             fn_in_init_memory(c->device) || fn_in_init_memory(c->unblank) ||
             in_init_memory(c->data))) {
            printk(KERN_WARNING "printk: bootconsole [%s%d] uses init memory and must be "
                                "disabled even before the real one is ready\n",
                   c->name, c->index);
            unregister_console(c);
        }
        c = next;
    }
    // A processor that comes or goes may have held back output the console lock's owner left.
    BUG_ON(__cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr,
                               reinterpret_cast<void*>(console_cpu_kick), false) < 0);
    BUG_ON(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "printk:online", false,
                               reinterpret_cast<void*>(console_cpu_kick), nullptr, false) < 0);
    return 0;
}
late_initcall(printk_late_checks);

// If the lock is busy, its holder prints the pending records in console_unlock. The result is 0
// either way, so a processor's arrival or departure is not refused on this account.
int console_cpu_kick(unsigned)
{
    if (console_trylock())
        console_unlock();
    return 0;
}

}  // namespace varnu
