// Epoll instances: open files that keep a set of watched (file, descriptor) pairs and report
// the ones whose events hold, without polling every watched file on each wait
// (fs/eventpoll.cpp).
//
// Lock order: the global epoll mutex, then an instance's mutex, then a watched instance's
// mutex (one nesting level deeper each), then the instance's list lock (interrupts masked).
#pragma once

#include <uapi/varnu/eventpoll.h>
#include <varnu/compiler.h>
#include <varnu/signal_types.h>
#include <varnu/types.h>

namespace varnu {

struct filp;


// The four bits no poll operation reports: exclusive, wake-up request, one-shot, edge.
constexpr u32 EP_PRIVATE_BITS = EPOLLEXCLUSIVE | EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
// What may be asked for together with the exclusive bit: POLLIN, POLLOUT, POLLERR, POLLHUP,
// the wake-up bit, edge-triggered and exclusive.
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = 0xb000001du;
// The largest number of events one wait may return.
constexpr int EP_MAX_EVENTS = 0x7ffffff;

// "max_user_watches" in /proc/sys/fs/epoll: the items one user may own. Set at start-up from
// the size of low memory.
extern unsigned long max_user_watches;

// Whether the file is an epoll instance.
[[nodiscard]] bool is_file_epoll(const filp* file);

// The final release of any file that epoll items still watch: drops every such item.
// Called by the release of every file (it returns at once when nothing watches it).
void eventpoll_release_watched_file(filp* file);

// Start-up: the item and hook caches, the watch limit and its sysctl.
int eventpoll_init();

// The system calls.
long sys_epoll_create1(int flags);                                                  // 315
long sys_epoll_create(int size);                                                    // 236
long sys_epoll_ctl(int epfd, int op, int fd, epoll_event __user* event);            // 237
long sys_epoll_wait(int epfd, epoll_event __user* events, int maxevents, int timeout);  // 238
long sys_epoll_pwait(int epfd, epoll_event __user* events, int maxevents, int timeout,  // 303
                     const sigset_t __user* sigmask, size_t sigsetsize);

}  // namespace varnu
