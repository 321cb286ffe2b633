// The user-mode helper: requests to start a user-space program, the disable depth that keeps
// helpers off during start-up and around reboot, and the count of helpers in flight.
//
// The waiter and the helper side race for the request's completion pointer with an exchange:
// whoever takes it second frees the request. A waiter killed during a killable wait takes it
// first and leaves the request to the helper side.
#include <varnu/umh.h>

#include <uapi/varnu/clone.h>
#include <varnu/atomic.h>
#include <varnu/binfmts.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/ctype.h>
#include <varnu/completion.h>
#include <varnu/cmdline.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/fd_table.h>
#include <varnu/fork.h>
#include <varnu/task_fs_info.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/read_write.h>
#include <varnu/sched_policy.h>
#include <varnu/shmem_fs.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/pipe.h>
#include <varnu/pid.h>
#include <varnu/init.h>
#include <varnu/sysctl.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

// 38 capabilities: the low word full, six bits of the high word.
u32 usermodehelper_bset[2] = {0xffffffffu, 0x3fu};
u32 usermodehelper_inheritable[2] = {0xffffffffu, 0x3fu};

namespace {

DEFINE_SPINLOCK(umh_sysctl_lock);

constexpr long RUNNING_HELPERS_TIMEOUT = long(5 * HZ);

DECLARE_RWSEM(umhelper_sem);
umh_disable_depth usermodehelper_disabled = umh_disable_depth::disabled;
constinit wait_queue_head usermodehelper_disabled_waitq =
    wait_queue_head_init(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
constinit wait_queue_head running_helpers_waitq = wait_queue_head_init(running_helpers_waitq);

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock()
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

void call_usermodehelper_freeinfo(helper_request* info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// The helper side is done: complete the waiter, or free the request when it gave up.
void umh_complete(helper_request* info)
{
    completion* comp = xchg(&info->complete, nullptr);
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(info);
}

// The helper process: a child of a workqueue worker (or, with CLONE_PARENT, of kthreadd) that
// becomes the program. On success it returns to the caller's frame, which leaves to user mode
// as the program; when the program could not be started it exits with code 0 and the request
// carries the error.
int call_usermodehelper_exec_async(void* data)
{
    auto* info = static_cast<helper_request*>(data);
    task_struct* t = current;
    int retval = -ENOMEM;
    {
        // The worker's handlers were all "ignore": the program starts with the defaults.
        irq_save_guard signal_lock;
        signal_handlers_reset(t, true);
    }
    if (t->fs)
        t->fs->umask = 022;
    set_user_nice(t, 0);
    // Kernel threads hand no descriptor table on; the program gets an empty one.
    if (!t->files && !(t->files = alloc_files_table()))
        goto out;
    {
        cred* new_cred = prepare_kernel_cred(nullptr);
        if (!new_cred)
            goto out;
        {
            spin_lock_irqsave_guard g(&umh_sysctl_lock);
            for (int i = 0; i < 2; i++) {
                new_cred->cap_bset.cap[i] &= usermodehelper_bset[i];
                new_cred->cap_inheritable.cap[i] &= usermodehelper_inheritable[i];
            }
        }
        if (info->init) {
            retval = info->init(info, new_cred);
            if (retval) {
                abort_creds(new_cred);
                goto out;
            }
        }
        (void)commit_creds(new_cred);
    }
    info->pid = task_pid_vnr(t);
    if (info->file) {
        retval = exec_open_file_kernel(info->file, info->argv, info->envp);
        if (!retval)
            t->flags |= PF_UMH;
    } else {
        retval = exec_path_kernel(info->path, info->argv, info->envp);
    }
out:
    info->retval = retval;
    // A waiter for the exit hears from the worker, once the program has ended.
    if (!(info->wait & UMH_WAIT_PROC))
        umh_complete(info);
    if (!retval)
        return 0;
    do_exit(0);
}

// The exec's look-up of a program's path, from `root` or, when it is null, from the caller's
// own root and working directory: 0 when something is there.
int program_lookup(const path* root, const char* name)
{
    path found;
    int err = root ? vfs_path_lookup(root->dentry, root->mnt, name, WALK_FOLLOW, &found)
                   : kern_path(name, WALK_FOLLOW, &found);
    if (!err)
        path_put(&found);
    return err;
}

// The look-up's errors that say the program is not there (others, such as -EACCES, leave the
// answer to the exec).
bool program_absent(int err) { return err == -ENOENT || err == -ENOTDIR; }

// A program that is not there: the helper process would do nothing but fail its exec's
// look-up of the path and exit. The look-up here is the one that exec makes: the helper
// copies this worker's root and working directory, and its kernel credentials search like
// the worker's. Only requests without a set-up callback are answered so, since that callback
// runs in the helper process whether or not the program is there; a program file of its own
// needs no look-up.
bool program_is_absent(helper_request* info)
{
    if (info->file || info->init || !current->fs)
        return false;
    int err = program_lookup(nullptr, info->path);
    if (!program_absent(err))
        return false;
    info->retval = err;
    return true;
}

// Runs in a worker of the unbound system workqueue.
void call_usermodehelper_exec_work(work_item* work)
{
    helper_request* info = container_of(work, &helper_request::work);
    if (program_is_absent(info)) {
        umh_complete(info);
        return;
    }
    if (info->wait & UMH_WAIT_PROC) {
        // The worker is the parent and collects the exit status; its SIGCHLD, ignored like
        // every signal of a kernel thread, would have the child reaped unseen.
        kernel_sigaction(SIGCHLD, SIG_DFL);
        int pid = kernel_thread_start(call_usermodehelper_exec_async, info, SIGCHLD);
        if (pid < 0) {
            info->retval = pid;
        } else {
            int status = -ECHILD;
            unsigned long limit = get_addr_limit();
            set_addr_limit(KERNEL_ADDR_LIMIT);
            (void)wait4_common(pid, reinterpret_cast<int __user*>(&status), 0, nullptr);
            set_addr_limit(limit);
            // A program that ran and exited with status 0 leaves the exec's result.
            if (status)
                info->retval = status;
        }
        kernel_sigaction(SIGCHLD, SIG_IGN);
        umh_complete(info);
    } else {
        // A child of kthreadd, which reaps it unseen: nobody waits for its end.
        int pid = kernel_thread_start(call_usermodehelper_exec_async, info, CLONE_PARENT | SIGCHLD);
        if (pid < 0) {
            info->retval = pid;
            umh_complete(info);
        }
    }
}

}  // namespace

helper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                          int (*init)(helper_request*, cred*),
                                          void (*cleanup)(helper_request*), void* data)
{
    auto* info = static_cast<helper_request*>(kzalloc(sizeof(helper_request), gfp));
    if (!info)
        return nullptr;
    INIT_WORK(&info->work, call_usermodehelper_exec_work);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int call_usermodehelper_exec(helper_request* info, int wait)
{
    if (!info->path) {
        call_usermodehelper_freeinfo(info);
        return -EINVAL;
    }
    completion done;
    init_completion(&done);
    int retval = 0;

    helper_lock();
    if (usermodehelper_disabled != umh_disable_depth::enabled) {
        retval = -EBUSY;
        call_usermodehelper_freeinfo(info);
        helper_unlock();
        return retval;
    }
    // An empty path is a helper that was configured away: nothing to run, and no error.
    if (info->path[0] == '\0') {
        call_usermodehelper_freeinfo(info);
        helper_unlock();
        return 0;
    }

    info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
    info->wait = wait;
    (void)queue_work(system_unbound_wq, &info->work);

    if (wait == UMH_NO_WAIT) {
        helper_unlock();
        return 0;
    }
    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (retval) {
            // Killed: if the helper side has not completed yet, the request is its to free.
            if (xchg(&info->complete, nullptr)) {
                helper_unlock();
                return retval;
            }
            wait_for_completion(&done);
        }
    } else {
        wait_for_completion(&done);
    }
    retval = info->retval;
    call_usermodehelper_freeinfo(info);
    helper_unlock();
    return retval;
}

bool usermodehelper_cannot_start(const char* program)
{
    return usermodehelper_disabled != umh_disable_depth::enabled || usermodehelper_program_missing(program);
}

namespace {

DEFINE_SPINLOCK(missing_memo_lock);
struct {
    bool known;
    unsigned long generation;
    char program[256];
} missing_memo;

}  // namespace

bool usermodehelper_program_missing(const char* program)
{
    // A disabled helper is the request's to refuse; a relative path is resolved from the
    // working directory, which the worker's look-up sees as it is then.
    if (usermodehelper_disabled != umh_disable_depth::enabled || !program || program[0] != '/' ||
        !init_task.fs)
        return false;
    // Kernel threads share the boot task's root, and the helper copies it: an absolute path
    // is resolved from there, whatever root the caller has. Permissions cannot make a
    // present program look absent: a directory the caller may not search gives -EACCES,
    // which leaves the answer to the helper.
    // The last program found missing, with the name generation its look-up began at: every
    // uevent of the boot asks after the same helper, and until a name appears, moves or is
    // mounted over, the answer holds.
    size_t len = strlen(program);
    bool memo = len < sizeof(missing_memo.program);
    unsigned long generation = name_generation_read();
    if (memo) {
        spin_lock_guard g(&missing_memo_lock);
        if (missing_memo.known && missing_memo.generation == generation &&
            !memcmp(missing_memo.program, program, len + 1))
            return true;
    }
    path root;
    get_task_fs_root(init_task.fs, &root);
    int err = program_lookup(&root, program);
    path_put(&root);
    if (!program_absent(err))
        return false;
    if (memo) {
        spin_lock_guard g(&missing_memo_lock);
        missing_memo.known = true;
        missing_memo.generation = generation;
        memcpy(missing_memo.program, program, len + 1);
    }
    return true;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait)
{
    gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
    helper_request* info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

// ---- programs held in memory ----

namespace {

DEFINE_MUTEX(usermode_blob_lock);
constinit list_head usermode_blobs = list_head_init(usermode_blobs);

// The helper process's set-up: a pipe whose read end is its descriptor 0 and one whose write
// end is its descriptor 1; the other ends are kept for the owner.
int usermode_blob_pipes(helper_request* info, cred*)
{
    auto* umd = static_cast<usermode_blob_info*>(info->data);
    filp* to[2];
    int err = create_pipe_file_pair(to, 0);
    if (err)
        return err;
    err = replace_descriptor(0, to[0], 0);
    fput(to[0]);
    if (err < 0) {
        fput(to[1]);
        return err;
    }
    filp* from[2];
    err = create_pipe_file_pair(from, 0);
    if (!err) {
        err = replace_descriptor(1, from[1], 0);
        fput(from[1]);
        if (err < 0)
            fput(from[0]);
    }
    if (err < 0) {
        (void)replace_descriptor(0, nullptr, 0);
        fput(to[1]);
        return err;
    }
    umd->pipe_to_umh = to[1];
    umd->pipe_from_umh = from[0];
    return 0;
}

void usermode_blob_started(helper_request* info)
{
    auto* umd = static_cast<usermode_blob_info*>(info->data);
    // Pipes made for a program whose exec then failed have nobody at the other end.
    if (info->retval) {
        if (umd->pipe_to_umh)
            fput(umd->pipe_to_umh);
        if (umd->pipe_from_umh)
            fput(umd->pipe_from_umh);
        umd->pipe_to_umh = umd->pipe_from_umh = nullptr;
    }
    argv_free(info->argv);
    umd->pid = info->pid;
}

}  // namespace

int fork_usermode_blob(const void* data, size_t len, usermode_blob_info* info)
{
    filp* file = shmem_kernel_file_setup("", s64(len), 0);
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    s64 pos = 0;
    ssize_t written = kernel_write(file, data, len, &pos);
    int err = 0;
    if (written != ssize_t(len)) {
        err = written < 0 ? int(written) : -ENOMEM;
        fput(file);
        return err;
    }
    err = -ENOMEM;
    info->pipe_to_umh = info->pipe_from_umh = nullptr;
    char** argv = argv_split(GFP_KERNEL, info->cmdline ? info->cmdline : "usermodehelper", nullptr);
    if (argv) {
        helper_request* sub = call_usermodehelper_setup("none", argv, nullptr, GFP_KERNEL, usermode_blob_pipes,
                                                        usermode_blob_started, info);
        if (!sub) {
            argv_free(argv);
        } else {
            sub->file = file;
            err = call_usermodehelper_exec(sub, UMH_WAIT_EXEC);
            if (!err) {
                mutex_guard g(&usermode_blob_lock);
                list_push_back(&info->list, &usermode_blobs);
            }
        }
    }
    fput(file);
    return err;
}

void usermode_blob_exit(task_struct* tsk)
{
    if (!(tsk->flags & PF_UMH))
        return;
    usermode_blob_info* found = nullptr;
    {
        mutex_guard g(&usermode_blob_lock);
        for (usermode_blob_info* info : list_entries(&usermode_blobs, &usermode_blob_info::list)) {
            if (info->pid == tsk->pid) {
                list_unlink(&info->list);
                found = info;
                break;
            }
        }
    }
    if (found && found->cleanup)
        found->cleanup(found);
}

int usermodehelper_read_trylock()
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (usermodehelper_disabled == umh_disable_depth::enabled)
            break;
        if (usermodehelper_disabled == umh_disable_depth::disabled)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    if (timeout < 0)
        return -EINVAL;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (usermodehelper_disabled == umh_disable_depth::enabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

int umh_set_disabled_depth(umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
    return 0;
}

int __usermodehelper_disable(umh_disable_depth depth)
{
    if (depth == umh_disable_depth::enabled)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // Helpers that passed the check before the depth changed finish first; past the limit
    // the disable is given up rather than stopping the caller for good.
    long left = wait_event_timeout(&running_helpers_waitq,
                                   [] { return atomic_read(&running_helpers) == 0; },
                                   RUNNING_HELPERS_TIMEOUT);
    if (left)
        return 0;
    (void)umh_set_disabled_depth(umh_disable_depth::enabled);
    return -EAGAIN;
}

int usermodehelper_cap_sysctl(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                              s64* ppos)
{
    // Changing what every helper may hold needs both the right to change capability sets and
    // the right to load modules.
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    auto* set = static_cast<u32*>(table->data);
    unsigned long cap[2];
    {
        spin_lock_irqsave_guard g(&umh_sysctl_lock);
        cap[0] = set[0];
        cap[1] = set[1];
    }

    if (!write) {
        char text[32];
        int len = snprintf(text, sizeof(text), "%lu\t%lu\n", cap[0], cap[1]);
        if (*ppos >= len) {
            *lenp = 0;
            return 0;
        }
        size_t n = size_t(len - *ppos);
        if (n > *lenp)
            n = *lenp;
        if (user_copy_out(buffer, text + *ppos, n))
            return -EFAULT;
        *lenp = n;
        *ppos += s64(n);
        return 0;
    }

    // Two unsigned numbers, least significant word first, separated by blanks.
    char text[64];
    size_t n = *lenp < sizeof(text) - 1 ? *lenp : sizeof(text) - 1;
    if (user_copy_in(text, buffer, n))
        return -EFAULT;
    text[n] = '\0';
    unsigned long value[2] = {cap[0], cap[1]};
    char* p = text;
    for (unsigned long& v : value) {
        while (isspace((unsigned char)*p))
            p++;
        if (!*p)
            break;
        if (!isdigit((unsigned char)*p))
            return -EINVAL;
        char* end;
        u64 parsed = simple_strtoull(p, &end, 10);
        if (parsed > 0xffffffffull)
            return -EINVAL;
        v = (unsigned long)parsed;
        p = end;
    }
    while (isspace((unsigned char)*p))
        p++;
    if (*p)
        return -EINVAL;
    {
        // Bits can only be taken away.
        spin_lock_irqsave_guard g(&umh_sysctl_lock);
        set[0] &= u32(value[0]);
        set[1] &= u32(value[1]);
    }
    *ppos += s64(*lenp);
    return 0;
}

sysctl_table usermodehelper_table[] = {
    {"bset", usermodehelper_bset, 2 * sizeof(unsigned long), 0600, nullptr,
     usermodehelper_cap_sysctl, nullptr, nullptr, nullptr},
    {"inheritable", usermodehelper_inheritable, 2 * sizeof(unsigned long), 0600, nullptr,
     usermodehelper_cap_sysctl, nullptr, nullptr, nullptr},
    {},
};

namespace {

sysctl_table umh_kern_table[] = {
    {"usermodehelper", nullptr, 0, 0555, usermodehelper_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

sysctl_table umh_root_table[] = {
    {"kernel", nullptr, 0, 0555, umh_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

__init_text int umh_sysctl_init()
{
    (void)register_sysctl_table(umh_root_table);
    return 0;
}
device_initcall(umh_sysctl_init);

}  // namespace

}  // namespace varnu
