// The shared-ring asynchronous I/O interface seen from the rest of the kernel: its system
// calls and the question the Unix-domain socket garbage collector asks about files in flight.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

struct uring_params;

namespace varnu {

struct filp;
struct sock;

// System call 425: a new instance's descriptor, or a negative error.
long uring_create(u32 entries, uring_params __user* params);
// System call 426: entries consumed, or the wait's result.
long uring_enter_call(unsigned fd, u32 submit_count, u32 wait_count, u32 flags, const void __user* sig,
                      size_t sigsz);
// System call 427: 0 or a negative error.
long uring_register_call(unsigned fd, unsigned opcode, void __user* arg, unsigned nr_args);

// The socket carrying an instance's registered files, when file is an instance file; else
// null.
sock* io_uring_get_socket(filp* file);

}  // namespace varnu
