// Sysctl table entries and the string handler.
//
// PLACEHOLDER for the sysctl tree (the /proc/sys file system), which owns this record, the
// generic handlers and the registration functions once it is built. What is here is the part
// the UTS strings need: the entry record with its poll record, the real string handler, and a
// registration that only remembers nothing, as there is no tree to show the entries in.
#pragma once

#include <varnu/atomic.h>
#include <varnu/uaccess.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct sysctl_table;

// Pollers of one sysctl file: woken with the event count raised when the value changes.
struct sysctl_poll {
    atomic_t event;
    wait_queue_head wait;
};

using sysctl_handler = int (*)(const sysctl_table* table, int write, void __user* buffer,
                               size_t* lenp, s64* ppos);

struct sysctl_table {
    const char* procname;
    void* data;
    int maxlen;
    unsigned short mode;
    sysctl_table* child;
    sysctl_handler proc_handler;
    sysctl_poll* poll;
    void* extra1;
    void* extra2;
};

// Bumps the poll record's event count and wakes its waiters.
void sysctl_poll_notify(sysctl_poll* poll);

// The string handler: reads or writes the NUL-terminated string at the entry's data, at most
// maxlen bytes with its NUL. A read from *ppos copies what is left of the string and a "\n"
// when that fits; a write at *ppos keeps the characters before it and stores the written text
// up to a NUL or newline, truncated to maxlen - 1 characters. 0 or a negative error.
[[nodiscard]] int proc_dostring(const sysctl_table* table, int write, void __user* buffer,
                                size_t* lenp, s64* ppos);

// The integer-vector handlers: maxlen / 4 ints at the entry's data, read as decimal numbers
// separated by tabs with a newline after the last, written as numbers separated by white
// space (base prefixes "0x" and "0" taken). The bounded form refuses values outside
// *extra1..*extra2 (either may be absent). A write stores nothing unless every value parsed
// and passed (-EINVAL otherwise); a read at a non-zero position returns nothing.
[[nodiscard]] int proc_dointvec(const sysctl_table* table, int write, void __user* buffer,
                                size_t* lenp, s64* ppos);
[[nodiscard]] int proc_dointvec_minmax(const sysctl_table* table, int write, void __user* buffer,
                                       size_t* lenp, s64* ppos);

struct sysctl_header;
// PLACEHOLDER: there is no /proc/sys to register into; returns none.
sysctl_header* register_sysctl_table(sysctl_table* table);

}  // namespace varnu
