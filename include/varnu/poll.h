// Polling files: the table a poll operation registers its wait queues on, and the event mask
// it returns.
//
// Every pollable file's poll operation does two things in one call: it hands each wait queue
// a change of its state would wake to poll_wait() (which queues the caller when the table
// asks for it), and it returns the events that hold now. Select and poll drive that over many
// files; epoll and the event files use the same table with callbacks of their own.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct filp;
struct task_struct;
struct page;

// Event bits. Masks are u32; the user's poll record carries the low 16 bits.
constexpr u32 EPOLLIN = 0x0001;
constexpr u32 EPOLLPRI = 0x0002;
constexpr u32 EPOLLOUT = 0x0004;
constexpr u32 EPOLLERR = 0x0008;
constexpr u32 EPOLLHUP = 0x0010;
constexpr u32 EPOLLNVAL = 0x0020;
constexpr u32 EPOLLRDNORM = 0x0040;
constexpr u32 EPOLLRDBAND = 0x0080;
constexpr u32 EPOLLWRNORM = 0x0100;
constexpr u32 EPOLLWRBAND = 0x0200;
constexpr u32 EPOLLMSG = 0x0400;
constexpr u32 EPOLLRDHUP = 0x2000;
// Internal: carried by the wake-up sent just before a wait queue is freed; never reported.
constexpr u32 POLLFREE = 0x4000;
// Internal: the caller busy-polls; never reported.
constexpr u32 POLL_BUSY_LOOP = 0x8000;

// What a file without a poll operation reports.
constexpr u32 DEFAULT_POLLMASK = EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM;

struct poll_table;
using poll_queue_proc = void (*)(filp* file, wait_queue_head* head, poll_table* table);

struct poll_table {
    poll_queue_proc _qproc;  // null: report events only, queue nothing
    u32 _key;                // the events the caller cares about; all ones: every event
};

inline void init_poll_funcptr(poll_table* pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0u;
}

// Whether a poll operation needs to register at all (false once a pass found an event).
inline bool poll_does_not_wait(const poll_table* p) { return p == nullptr || p->_qproc == nullptr; }

inline u32 poll_requested_events(const poll_table* p) { return p ? p->_key : ~0u; }

// The registration step of every poll operation.
inline void poll_wait(filp* file, wait_queue_head* head, poll_table* p)
{
    if (p && p->_qproc && head)
        p->_qproc(file, head, p);
}

// A file's poll with the table; a file without a poll operation is always readable and
// writable and queues nothing.
u32 vfs_poll(filp* file, poll_table* pt);

// The select and poll form of the table, on the caller's stack.
struct poll_wait_entry {
    filp* file;
    u32 key;
    wait_queue_entry wait;
    wait_queue_head* wait_address;
};

struct poll_table_page;

constexpr int N_INLINE_POLL_ENTRIES = 18;

struct poll_wait_table {
    poll_table pt;
    poll_table_page* table;  // entry pages, newest first
    task_struct* polling_task;
    int triggered;
    int error;
    int inline_index;
    poll_wait_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(poll_wait_table* pwq);
void poll_freewait(poll_wait_table* pwq);
// Sleeps interruptibly until woken through a registration or until the absolute monotonic
// deadline (null: no deadline) passes. Returns 0 when the deadline passed, -EINTR otherwise.
int poll_sleep(poll_wait_table* pwq, int state, s64* expires, u64 slack);

// Deadlines: an absolute monotonic time in nanoseconds; 0 means "do not wait".
int set_poll_deadline(s64* to, s64 sec, s64 nsec);
u64 select_slack(s64 deadline);

// The select core over n descriptors and three user sets; deadline null waits for ever.
int select_fd_sets(int n, void __user* inp, void __user* outp, void __user* exp, s64* end_time);

// The system calls.
long sys_select(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tvp);
long sys_pselect6(int n, void __user* inp, void __user* outp, void __user* exp,
                         void __user* tsp, void __user* sig);
long sys_pselect6_time64(int n, void __user* inp, void __user* outp, void __user* exp, void __user* tsp,
                  void __user* sig);
long sys_poll(void __user* ufds, unsigned nfds, int timeout_msecs);
long sys_ppoll(void __user* ufds, unsigned nfds, void __user* tsp, const void __user* sigmask,
                      size_t sigsetsize);
long sys_ppoll_time64(void __user* ufds, unsigned nfds, void __user* tsp, const void __user* sigmask,
               size_t sigsetsize);

}  // namespace varnu
