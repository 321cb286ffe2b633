// Event counter files: a 64-bit counter that writers (or kernel code through eventfd_signal)
// increment and a reader takes and resets, with poll telling which side may go on.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct eventfd_ctx;
struct filp;
struct wait_queue_entry;

// Creation flag: each read takes 1, not the whole count.
constexpr unsigned EFD_SEMAPHORE = 0x1;

// Adds n (saturating at all ones) and wakes readers: the amount added. A call from inside an
// eventfd wake-up adds nothing and warns once.
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
void eventfd_ctx_put(eventfd_ctx* ctx);
// Whether an eventfd wake-up is running now: a signal from inside it would be refused.
bool eventfd_wake_in_progress();
// The file's counter with a reference of its own: -EINVAL when it is not an event file.
[[nodiscard]] eventfd_ctx* eventfd_ctx_fileget(filp* file);
// The same by descriptor: -EBADF when it is not open.
[[nodiscard]] eventfd_ctx* eventfd_ctx_fdget(int fd);
// The event file at a descriptor, referenced: -EBADF when not open, -EINVAL when not one.
[[nodiscard]] filp* eventfd_fget(int fd);
// Removes a waiter and takes the count in one step: 0 with the value, or -EAGAIN when it was 0.
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue_entry* wait, u64* cnt);

long sys_eventfd2(unsigned count, int flags);
long sys_eventfd(unsigned count);

}  // namespace varnu
