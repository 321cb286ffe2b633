// Message dumpers: drivers that receive the kernel log when the system panics, oopses or
// restarts, and walk it with the iterator kept in their own record.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

enum kmsg_dump_reason : u32 {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_RESTART = 4,
    KMSG_DUMP_HALT = 5,
    KMSG_DUMP_POWEROFF = 6,
};

// Provided by the driver; the iterator fields belong to the log while it is registered.
struct kmsg_dump_client {
    list_head list;
    void (*dump)(kmsg_dump_client* dumper, kmsg_dump_reason reason);
    u32 max_reason;  // 0: every reason
    u8 active;       // set while dump runs: only then may it read the log
    u8 registered;
    u32 cur_idx;
    u64 cur_seq;
    u32 next_idx;
    u64 next_seq;
};

// "printk.always_kmsg_dump": reasons above oops are dumped only when set.
extern bool always_kmsg_dump;

[[nodiscard]] int kmsg_dump_register(kmsg_dump_client* dumper);
[[nodiscard]] int kmsg_dump_unregister(kmsg_dump_client* dumper);
void kmsg_dump_run(kmsg_dump_reason reason);
bool kmsg_dump_get_line(kmsg_dump_client* dumper, bool syslog, char* line, size_t size,
                        size_t* len);
bool kmsg_dump_get_buffer(kmsg_dump_client* dumper, bool syslog, char* buf, size_t size,
                          size_t* len);
void kmsg_dump_rewind(kmsg_dump_client* dumper);

}  // namespace varnu
