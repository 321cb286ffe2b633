// The kernel log: printk formats a message once, splits off its level, and stores it as one
// variable-length record in the log ring; the consoles print it afterwards (console.cpp).
#include <varnu/cmdline.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irq_work.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/syslog.h>

#include <varnu/memblock.h>
#include <varnu/moduleparam.h>

#include "internal.h"

#include <asm/delay.h>

namespace varnu {

int console_printk[4] = {7, 4, 1, 7};

bool ignore_loglevel;
bool printk_time = true;

component_param(printk, ignore_loglevel, ignore_loglevel, bool, 0644);
component_param(printk, time, printk_time, bool, 0644);
u32 printk_suppressed;
u32 printk_delay_ms;
u8 printk_ready;
u32 printk_pending;

namespace {
alignas(4) char static_log_buf[LOG_BUF_STATIC_LEN];
}

char* log_buf = static_log_buf;
u32 log_buf_len = LOG_BUF_STATIC_LEN;
u32 oldest_idx;
u64 oldest_seq;
u32 next_idx;
u64 next_seq;
u32 clear_mark_idx;
u64 clear_mark_seq;

namespace {

int printk_context;  // one processor

char printk_text_buf[PRINTK_TEXT_MAX];

struct cont_buffer {
    char text[PRINTK_TEXT_MAX];
    u32 len;
    u32 owner;
    u64 time_ns;
    u8 level;
    u8 facility;
    u32 flags;
} cont_buf;

u32 log_buf_len_wanted;

void safe_buf_flush_work(irq_work*);

// The printk-safe side buffer (one processor). Its flush runs as interrupt work, outside the
// printing code that filled it.
constexpr u32 SAFE_BUF_TEXT = 8172;
struct safe_buffer {
    u32 safe_len;
    u32 safe_lost;
    irq_work work;
    char text[SAFE_BUF_TEXT];
} safe_buf;
IMAGE_LAYOUT_ASSERT(sizeof(safe_buffer) == 8192);

void klogd_work_func(irq_work*)
{
    klogd_work_run();
}
}  // namespace

// Lazy: woken readers and deferred console output wait for the next tick, so a printk from
// inside the scheduler never re-enters it.
irq_work klogd_work = {{int(IRQ_WORK_LAZY)}, {nullptr}, klogd_work_func};

// ---- the ring ----------------------------------------------------------------------------

printk_log_record* log_record_at(u32 idx)
{
    auto* r = reinterpret_cast<printk_log_record*>(log_buf + idx);
    if (r->rec_len == 0)
        r = reinterpret_cast<printk_log_record*>(log_buf);
    return r;
}

u32 log_next(u32 idx)
{
    auto* r = reinterpret_cast<printk_log_record*>(log_buf + idx);
    if (r->rec_len == 0)
        return reinterpret_cast<printk_log_record*>(log_buf)->rec_len;
    return idx + r->rec_len;
}

namespace {

bool ring_empty()
{
    return oldest_seq == next_seq;
}

// Free space for the next record, by the raw offsets. A wrap marker at the oldest position
// must not be resolved to offset 0 here: it lies ahead of the write position, and the bytes
// up to it are all that is free until it is dropped.
u32 log_free_space()
{
    if (ring_empty() || next_idx > oldest_idx)
        return max(log_buf_len - next_idx, oldest_idx);
    return oldest_idx - next_idx;
}

int log_make_room(u32 size)
{
    u32 need = size + sizeof(printk_log_record);
    while (!ring_empty() && log_free_space() < need) {
        oldest_idx = log_next(oldest_idx);
        oldest_seq++;
    }
    if (clear_mark_seq < oldest_seq) {
        clear_mark_seq = oldest_seq;
        clear_mark_idx = oldest_idx;
    }
    return log_free_space() >= need ? 0 : -ENOMEM;
}

constexpr char trunc_msg[] = "<truncated>";
constexpr u32 TRUNC_LEN = sizeof(trunc_msg) - 1;

u32 record_size(u32 text_len, u32 dict_len, u32* pad)
{
    u32 size = u32(sizeof(printk_log_record)) + text_len + dict_len;
    *pad = (-size) & 3;
    return size + *pad;
}

u32 log_store_record(int facility, int level, u32 flags, u64 time, const char* dict,
                     u32 dict_len, const char* text, u32 text_len)
{
    u32 pad;
    u32 trunc = 0;
    u32 size = record_size(text_len, dict_len, &pad);
    if (log_make_room(size)) {
        text_len = min(text_len, log_buf_len / 4);
        dict_len = 0;
        trunc = TRUNC_LEN;
        size = record_size(text_len + trunc, 0, &pad);
        if (log_make_room(size))
            return 0;
    }
    if (next_idx + size + sizeof(printk_log_record) > log_buf_len) {
        memset(log_buf + next_idx, 0, sizeof(printk_log_record));
        next_idx = 0;
    }
    auto* r = reinterpret_cast<printk_log_record*>(log_buf + next_idx);
    memcpy(log_text(r), text, text_len);
    if (trunc)
        memcpy(log_text(r) + text_len, trunc_msg, trunc);
    r->text_len = u16(text_len + trunc);
    if (dict_len)
        memcpy(log_dict(r), dict, dict_len);
    r->dict_len = u16(dict_len);
    r->facility = u8(facility);
    r->flags = flags & 0x1f;
    r->level = level & 7;
    r->time_ns = time ? time : sched_clock();
    memset(log_dict(r) + dict_len, 0, pad);
    r->rec_len = u16(size);
    next_idx += size;
    next_seq++;
    return r->text_len;
}

void cont_flush_pending()
{
    if (!cont_buf.len)
        return;
    log_store_record(cont_buf.facility, cont_buf.level, cont_buf.flags, cont_buf.time_ns,
                     nullptr, 0, cont_buf.text, cont_buf.len);
    cont_buf.len = 0;
}

bool cont_append(u32 writer, int facility, int level, u32 flags, const char* text, u32 len)
{
    if (cont_buf.len + len > PRINTK_TEXT_MAX) {
        cont_flush_pending();
        return false;
    }
    if (!cont_buf.len) {
        cont_buf.facility = u8(facility);
        cont_buf.level = u8(level);
        cont_buf.owner = writer;
        cont_buf.time_ns = sched_clock();
        cont_buf.flags = flags;
    }
    memcpy(cont_buf.text + cont_buf.len, text, len);
    cont_buf.len += len;
    if (flags & LOG_NEWLINE) {
        cont_buf.flags |= LOG_NEWLINE;
        cont_flush_pending();
    }
    return true;
}

// The writer that owns a continuation: the task in task context; outside it (an interrupt,
// a softirq being served, an NMI) the processor, with bit 31 set so that it never equals a PID.
u32 writer_id()
{
    if (in_task())
        return u32(current->pid);
    return 0x80000000u | u32(smp_processor_id());
}

u32 log_output(int facility, int level, u32 flags, const char* dict, u32 dict_len,
               const char* text, u32 text_len)
{
    u32 writer = writer_id();
    if (cont_buf.len) {
        if (cont_buf.owner == writer && (flags & LOG_CONT)) {
            if (cont_append(writer, facility, level, flags, text, text_len))
                return text_len;
        }
        cont_flush_pending();
    }
    if (!text_len && (flags & LOG_CONT))
        return 0;
    if (!(flags & LOG_NEWLINE)) {
        if (cont_append(writer, facility, level, flags, text, text_len))
            return text_len;
    }
    return log_store_record(facility, level, flags, 0, dict, dict_len, text, text_len);
}

// Copies the string `s` and then the character `sep` to text[pos...] as far as the buffer
// holds with room for the formatter's NUL; the new position.
size_t text_put(char* text, size_t size, size_t pos, const char* s, char sep)
{
    size_t n = min(strlen(s), size - 1 - pos);
    memcpy(text + pos, s, n);
    pos += n;
    if (pos + 1 < size)
        text[pos++] = sep;
    return pos;
}

// `head` (two names, for a device message: "<first> <second>: ") comes before the formatted
// text; written here, it costs no pass of the formatter.
u32 printk_store(int facility, int level, const char* dict, size_t dict_len, const printk_head* head,
                 const char* fmt, va_list args)
{
    char* text = printk_text_buf;
    size_t pos = 0;
    if (head) {
        pos = text_put(text, sizeof(printk_text_buf), pos, head->first, ' ');
        pos = text_put(text, sizeof(printk_text_buf), pos, head->second, ':');
        if (pos + 1 < sizeof(printk_text_buf))
            text[pos++] = ' ';
    }
    u32 text_len = u32(pos + size_t(vscnprintf(text + pos, sizeof(printk_text_buf) - pos, fmt, args)));
    u32 flags = 0;
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        flags |= LOG_NEWLINE;
    }
    if (facility == 0) {
        while (text_len >= 2 && text[0] == KERN_SOH_ASCII && text[1]) {
            char c = text[1];
            if (c >= '0' && c <= '7') {
                if (level == LOGLEVEL_DEFAULT)
                    level = c - '0';
            } else if (c == 'c') {
                flags |= LOG_CONT;
            } else {
                break;
            }
            text += 2;
            text_len -= 2;
        }
    }
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    if (dict)
        flags |= LOG_NEWLINE;
    return log_output(facility, level, flags, dict, u32(dict_len), text, text_len);
}

// The readers are woken from interrupt work, never from inside the printing code, which may
// run with scheduler locks held.
void klogd_wakeup()
{
    if (!printk_ready || !waitqueue_active(&log_wait))
        return;
    word_fetch_or(&printk_pending, 1u);
    irq_work_queue(&klogd_work);
}

}  // namespace

// ---- printk-safe sections and the side buffer --------------------------------------------

void printk_safe_enter()
{
    irqflags_t f = local_irq_save();
    printk_context++;
    local_irq_restore(f);
}

void printk_safe_leave()
{
    irqflags_t f = local_irq_save();
    printk_context--;
    local_irq_restore(f);
}

namespace {

int safe_buf_store(const char* fmt, va_list args)
{
    for (;;) {
        u32 len = smp_load_acquire(&safe_buf.safe_len);
        if (len > SAFE_BUF_TEXT - 2) {
            __atomic_fetch_add(&safe_buf.safe_lost, 1, __ATOMIC_RELAXED);
            if (printk_ready)
                irq_work_queue(&safe_buf.work);
            return 0;
        }
        va_list ap;
        va_copy(ap, args);
        int add = vscnprintf(safe_buf.text + len, SAFE_BUF_TEXT - len, fmt, ap);
        va_end(ap);
        if (add <= 0)
            return 0;
        // An interrupt may have appended meanwhile: then format again at the new end.
        if (!try_cmpxchg(&safe_buf.safe_len, &len, len + u32(add)))
            continue;
        if (printk_ready && len == 0)
            irq_work_queue(&safe_buf.work);
        return add;
    }
}

int printk_deferred_line(const char* fmt, ...) __printf(1, 2);
int printk_deferred_line(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, ap);
    va_end(ap);
    return r;
}

// Prints text[start, end) line by line; each level prefix stays with its line.
void safe_buf_print_lines(const char* text, u32 start, u32 end)
{
    u32 line = start;
    for (u32 i = start; i < end; i++) {
        if (text[i] == '\n') {
            printk_deferred_line("%.*s", int(i - line + 1), text + line);
            line = i + 1;
        }
    }
    if (line < end) {
        printk_deferred_line("%.*s", int(end - line), text + line);
        printk_deferred_line(KERN_CONT "\n");
    }
}

void safe_buf_flush_work(irq_work*)
{
    irq_save_guard irq;
    u32 printed = 0;
    for (;;) {
        u32 len = smp_load_acquire(&safe_buf.safe_len);
        if (len > SAFE_BUF_TEXT || len < printed) {
            printk_deferred_line("printk_safe_flush: internal error\n");
            break;
        }
        if (len == 0)
            break;
        if (len > printed)
            safe_buf_print_lines(safe_buf.text, printed, len);
        printed = len;
        if (try_cmpxchg(&safe_buf.safe_len, &len, 0))
            break;
    }
    u32 lost = xchg(&safe_buf.safe_lost, 0);
    if (lost)
        printk_deferred_line("Lost %d message(s)!\n", int(lost));
}

// The buffer is zero at start (8 KiB of .bss, not of the loaded image): the work item gets
// its function here, once, before printk_ready lets anything queue it (queueing it again
// must never reset a queued item); what is left from before the set-up is printed now.
void safe_buf_setup()
{
    safe_buf.work.func = safe_buf_flush_work;
    safe_buf_flush_work(&safe_buf.work);
}

}  // namespace

void safe_buf_flush()
{
    safe_buf_flush_work(&safe_buf.work);
}

void safe_buf_flush_panic()
{
    // The panic path cannot wait for interrupt work; nothing else may be inside the printing
    // code on this single processor while it runs.
    safe_buf_flush_work(&safe_buf.work);
}

// ---- printk ------------------------------------------------------------------------------

int vprintk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt,
                 va_list args)
{
    return vprintk_emit_head(facility, level, dict, dictlen, nullptr, fmt, args);
}

int vprintk_emit_head(int facility, int level, const char* dict, size_t dictlen, const printk_head* head,
                      const char* fmt, va_list args)
{
    if (printk_suppressed)
        return 0;
    bool in_sched = false;
    if (level == LOGLEVEL_SCHED) {
        in_sched = true;
        level = LOGLEVEL_DEFAULT;
    }
    if (printk_delay_ms)
        mdelay(printk_delay_ms);

    u32 printed;
    bool pending;
    {
        printk_safe_irq_guard g;
        u64 seq = next_seq;
        printed = printk_store(facility, level, dict, dictlen, head, fmt, args);
        pending = next_seq != seq;
    }
    if (!in_sched && pending && console_trylock_handover())
        console_unlock();
    if (pending) {
        if (in_sched)
            console_output_defer();
        klogd_wakeup();
    }
    return int(printed);
}

ratelimit_state printk_ratelimit_state = ratelimit_state_of(int(5 * HZ), 10);

int __printk_ratelimit(const char* func)
{
    return ___ratelimit(&printk_ratelimit_state, func);
}

int vprintk_default(const char* fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

namespace {

// A message printed from inside the printing code goes to the processor's safe buffer: the ring
// and the console lock may be held by the very path that is printing.
inline int printk_dispatch(const char* fmt, va_list args)
{
    if (printk_context)
        return safe_buf_store(fmt, args);
    return vprintk_default(fmt, args);
}

}  // namespace

int vprintk(const char* fmt, va_list args)
{
    return printk_dispatch(fmt, args);
}

int printk(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = printk_dispatch(fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk);

int printk_deferred_emit(const char* fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
}

int printk_deferred_output(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = printk_deferred_emit(fmt, args);
    va_end(args);
    return r;
}

bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs)
{
    unsigned long now = jiffies;
    unsigned long interval = __msecs_to_jiffies(interval_msecs);
    if (*caller_jiffies == 0 || now - *caller_jiffies > interval) {
        *caller_jiffies = now;
        return true;
    }
    return false;
}

// ---- text forms --------------------------------------------------------------------------

namespace {

size_t record_prefix(const printk_log_record* rec, bool syslog, bool time, char* buf)
{
    size_t len = 0;
    if (syslog)
        len = size_t(scnprintf(buf, PREFIX_MAX, "<%u>", unsigned(rec->facility) * 8 + rec->level));
    if (time) {
        u32 rem;
        unsigned long secs = (unsigned long)u64_div_rem32(rec->time_ns, 1000000000, &rem);
        unsigned long usecs = rem / 1000;
        len += size_t(scnprintf(buf + len, PREFIX_MAX - len, "[%5lu.%06lu] ", secs, usecs));
    }
    return len;
}

}  // namespace

size_t record_format_text(const printk_log_record* rec, bool syslog, bool time, char* buf,
                          size_t size)
{
    char prefix[PREFIX_MAX];
    size_t plen = record_prefix(rec, syslog, time, prefix);
    const char* text = log_text(rec);
    size_t left = rec->text_len;
    size_t len = 0;
    for (;;) {
        const char* nl = static_cast<const char*>(memchr(text, '\n', left));
        size_t line = nl ? size_t(nl - text) : left;
        if (buf) {
            if (plen + line + 1 >= size - len)
                break;
            memcpy(buf + len, prefix, plen);
            memcpy(buf + len + plen, text, line);
            buf[len + plen + line] = '\n';
        }
        len += plen + line + 1;
        if (!nl)
            break;
        text = nl + 1;
        left -= line + 1;
    }
    return len;
}

namespace {

size_t append_escaped(char* buf, size_t size, size_t len, const char* s, size_t n)
{
    for (size_t i = 0; i < n && len < size; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c > 0x7e || c == '\\')
            len += size_t(scnprintf(buf + len, size - len, "\\x%02x", c));
        else
            buf[len++] = char(c);
    }
    return len;
}

}  // namespace

size_t record_format_extended(const printk_log_record* rec, u64 seq, char* buf, size_t size)
{
    if (!size)
        return 0;
    size_t len = size_t(scnprintf(buf, size, "%u,%llu,%llu,%c%s;",
                                  unsigned(rec->facility) * 8 + rec->level,
                                  (unsigned long long)seq,
                                  (unsigned long long)div_u64(rec->time_ns, 1000),
                                  (rec->flags & LOG_CONT) ? 'c' : '-', ""));
    len = append_escaped(buf, size, len, log_text(rec), rec->text_len);
    if (len < size - 1)
        buf[len++] = '\n';
    const char* d = log_dict(rec);
    size_t dl = rec->dict_len;
    while (dl && len < size - 1) {
        size_t n = strnlen(d, dl);
        buf[len++] = ' ';
        len = append_escaped(buf, size - 1, len, d, n);
        if (len < size - 1)
            buf[len++] = '\n';
        n = min(n + 1, dl);
        d += n;
        dl -= n;
    }
    return min(len, size - 1);
}

// ---- boot options and set-up -------------------------------------------------------------

int log_buf_len_option(char* text)
{
    if (!text)
        return -EINVAL;
    u64 size = memparse(text, &text);
    if (size > 2147483648ull) {
        printk(KERN_ERR "printk: log_buf over 2G is not supported.\n");
        size = 2147483648ull;
    }
    if (size == 0)
        return 0;
    u64 p = 1;
    while (p < size)
        p <<= 1;
    if (p > log_buf_len)
        log_buf_len_wanted = u32(p);
    return 0;
}

int ignore_loglevel_option(char* text)
{
    ignore_loglevel = 1;
    return 0;
}

__init_text void log_buf_setup(int early)
{
    if (!early) {
        safe_buf_setup();
        printk_ready = 1;
    }
    if (log_buf != static_log_buf || !log_buf_len_wanted)
        return;
    u32 new_len = log_buf_len_wanted;
    auto* new_buf = static_cast<char*>(
        memblock_alloc_try_nid(new_len, 4, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE));
    if (!new_buf) {
        printk(KERN_ERR "printk: log_buf_len: %lu bytes not available\n",
               (unsigned long)new_len);
        return;
    }
    u32 free;
    {
        printk_safe_irq_guard g;
        log_buf = new_buf;
        log_buf_len = new_len;
        log_buf_len_wanted = 0;
        free = LOG_BUF_STATIC_LEN - next_idx;
        memcpy(log_buf, static_log_buf, LOG_BUF_STATIC_LEN);
    }
    printk(KERN_INFO "printk: log_buf_len: %u bytes\n", log_buf_len);
    printk(KERN_INFO "printk: early log buf free: %u(%u%%)\n", free,
           unsigned(u64(free) * 100 / LOG_BUF_STATIC_LEN));
}

}  // namespace varnu
