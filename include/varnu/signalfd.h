// Signal descriptors: a file that hands the reading task's own pending signals of a set to
// read() as 128-byte records, and tells poll and epoll when one is pending (fs/signalfd.cpp).
#pragma once

#include <uapi/varnu/signalfd.h>
#include <varnu/compiler.h>
#include <varnu/signal_types.h>
#include <varnu/types.h>

namespace varnu {

struct sighand_record;

// Before a signal-handler record is freed: wakes whoever waits on its signal-file queue with
// POLLHUP and the queue-freed bit, so that epoll drops its hooks on that queue.
void signalfd_sighand_cleanup(sighand_record* sighand);

// The system calls.
long sys_signalfd4(int ufd, const sigset_t __user* user_mask, size_t sizemask, int flags);  // 313
long sys_signalfd(int ufd, const sigset_t __user* user_mask, size_t sizemask);              // 305

}  // namespace varnu
