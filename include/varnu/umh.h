// The user-mode helper: starting a user-space program from inside the kernel.
//
// A request is set up, then run from a worker of the unbound system workqueue; the caller
// may wait until the program was executed or until it exited. Helpers are disabled from
// start-up until the start routine enables them, and again around reboot and power-off.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

namespace varnu {

struct completion;
struct cred;
struct filp;
struct task_struct;

// Wait modes of call_usermodehelper_exec.
constexpr int UMH_NO_WAIT = 0;    // queue it and return
constexpr int UMH_WAIT_EXEC = 1;  // until the program was executed (or its exec failed)
constexpr int UMH_WAIT_PROC = 2;  // until the program exited
constexpr int UMH_KILLABLE = 4;   // the wait ends on a fatal signal

struct helper_request {
    work_item work;
    completion* complete;  // the waiter's; exchanged atomically, null once either side took it
    const char* path;
    char** argv;
    char** envp;
    struct filp* file;
    int wait;
    int retval;
    int pid;
    int (*init)(helper_request* info, cred* new_cred);
    void (*cleanup)(helper_request* info);
    void* data;
    NONCOPYABLE(helper_request);
};

[[nodiscard]] helper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp,
                                                        gfp_t gfp,
                                                        int (*init)(helper_request*, cred*),
                                                        void (*cleanup)(helper_request*),
                                                        void* data);
// Runs the request, which it owns from here on: 0, the program's result, or an error.
[[nodiscard]] int call_usermodehelper_exec(helper_request* info, int wait);
[[nodiscard]] int call_usermodehelper(const char* path, char** argv, char** envp, int wait);
// For a caller that may sleep, before it starts a helper that nobody waits for: whether a
// helper started now for the absolute path `program` could only fail its exec's look-up of the
// program (so that starting it can be skipped; its result would be 0 all the same).
[[nodiscard]] bool usermodehelper_program_missing(const char* program);
// Whether a helper started now for `program` could not run at all: helpers are not enabled
// (its request would be refused) or the program is missing.
[[nodiscard]] bool usermodehelper_cannot_start(const char* program);

// A program held in memory, started by fork_usermode_blob and talked to through two pipes.
struct usermode_blob_info {
    const char* cmdline;  // its arguments as one line of words; none: "usermodehelper"
    filp* pipe_to_umh;    // written by the kernel, the program's descriptor 0
    filp* pipe_from_umh;  // read by the kernel, the program's descriptor 1
    list_head list;       // in the list of running in-memory programs
    // Called once the program has ended; the pipes are the owner's to release.
    void (*cleanup)(usermode_blob_info* info);
    int pid;  // of the program's process, once started
};

// Starts the `len` bytes at `data` as a program (an unnamed in-memory file executed by the
// helper) and waits until it was executed: 0, with both pipes set and the info on the list
// of running programs until the program exits, or an error.
[[nodiscard]] int fork_usermode_blob(const void* data, size_t len, usermode_blob_info* info);
// The exit hook: a process started by fork_usermode_blob leaves the list and its owner's
// clean-up is called.
void usermode_blob_exit(task_struct* tsk);

// The disable depth.
enum class umh_disable_depth : int { enabled = 0, freezing = 1, disabled = 2 };

// 0 with the read side held, or -EAGAIN while helpers are disabled.
[[nodiscard]] int usermodehelper_read_trylock();
// The time left with the read side held, 0 on time-out, -EINVAL for a negative limit.
[[nodiscard]] long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();
// Sets the depth: 0, or -EINVAL / -EAGAIN for a disable whose running helpers did not end.
[[nodiscard]] int __usermodehelper_disable(umh_disable_depth depth);
// Stores the depth and wakes its waiters (0 enables helpers): 0.
int umh_set_disabled_depth(umh_disable_depth depth);
[[nodiscard]] inline int usermodehelper_disable() { return __usermodehelper_disable(umh_disable_depth::disabled); }
inline void usermodehelper_enable() { (void)umh_set_disabled_depth(umh_disable_depth::enabled); }

// The capability limits every helper runs under, index 0 the least significant word; the
// helper process's bounding and inheritable sets are cut down to them. Guarded by the
// sysctl lock of the "usermodehelper" entries.
extern u32 usermodehelper_bset[2];
extern u32 usermodehelper_inheritable[2];

struct sysctl_table;
// The "bset" and "inheritable" entries: two numbers, least significant word first. A write
// needs the capability-set and module capabilities (-EPERM) and only removes bits.
[[nodiscard]] int usermodehelper_cap_sysctl(const sysctl_table* table, int write, void __user* buffer,
                                            size_t* lenp, s64* ppos);
extern sysctl_table usermodehelper_table[];

}  // namespace varnu
