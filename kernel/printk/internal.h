// The log ring shared by printk, the consoles and the log readers.
#pragma once

#include <varnu/printk.h>
#include <varnu/irqflags.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 LOG_BUF_STATIC_LEN = 131072;
constexpr unsigned PRINTK_TEXT_MAX = 992;  // formatting and continuation buffers
constexpr unsigned PREFIX_MAX = 32;

constexpr u8 LOG_NEWLINE = 2;  // the record is a complete line
constexpr u8 LOG_CONT = 8;     // the text continues a line

// One record of the ring. Offsets are multiples of 4, so the 64-bit stamp may sit on a
// 4-byte boundary: the record is packed to 4.
struct __attribute__((packed, aligned(4))) printk_log_record {
    u64 time_ns;
    u16 rec_len;  // 0 marks a wrap to offset 0
    u16 text_len;
    u16 dict_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
};
static_assert(sizeof(printk_log_record) == 16);

extern char* log_buf;
extern u32 log_buf_len;
extern u32 oldest_idx;
extern u64 oldest_seq;
extern u32 next_idx;
extern u64 next_seq;
extern u32 clear_mark_idx;
extern u64 clear_mark_seq;
extern u8 printk_ready;
// The syslog readers' position (syslog.cpp); consoles that replay the log start there.
extern u64 syslog_next_seq;
extern u32 syslog_next_idx;
extern u32 printk_pending;

inline char* log_text(const printk_log_record* r)
{
    return const_cast<char*>(reinterpret_cast<const char*>(r)) + sizeof(printk_log_record);
}

inline char* log_dict(const printk_log_record* r)
{
    return log_text(r) + r->text_len;
}

// The record at `idx`; a wrap marker stands for the record at offset 0.
printk_log_record* log_record_at(u32 idx);
// The offset of the record after the one at `idx`.
u32 log_next(u32 idx);

// The text form of one record for consoles and syslog. Without a buffer only counts.
size_t record_format_text(const printk_log_record* rec, bool syslog, bool time, char* buf,
                          size_t size);
// The /dev/kmsg form: header line, escaped text and dictionary.
size_t record_format_extended(const printk_log_record* rec, u64 seq, char* buf, size_t size);

// Interrupt masking around ring changes.
using irqflags_t = unsigned long;

// Interrupts off and inside a printk-safe section for the life of the guard.
struct printk_safe_irq_guard {
    irqflags_t flags;
    printk_safe_irq_guard() : flags(local_irq_save()) { printk_safe_enter(); }
    ~printk_safe_irq_guard()
    {
        printk_safe_leave();
        local_irq_restore(flags);
    }
    NONCOPYABLE(printk_safe_irq_guard);
};

struct irq_work;
// Wakes the log readers and prints deferred console output from the next tick.
extern irq_work klogd_work;

// Console side of printk (console.cpp).
int console_trylock_handover();
void console_output_defer();
void klogd_work_run();

}  // namespace varnu
