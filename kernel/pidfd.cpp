// Pid files: descriptors that name a process ("[pidfd]"). Each holds a reference to the
// process's pid record; it polls readable once the process has ended and been announced to
// its parent, and waitid's P_PIDFD and pidfd_send_signal take the process from it.
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

unsigned pidfd_poll(filp* file, poll_table* wait)
{
    pid* p = static_cast<pid*>(file->private_data);
    poll_wait(file, &p->wait_pidfd, wait);
    rcu_read_lock();
    task_struct* t = pid_task(p, PIDTYPE_PID);
    // Gone, or a zombie whose other threads are gone too.
    bool ended = !t || (READ_ONCE(t->exit_state) && list_empty(&t->thread_group));
    rcu_read_unlock();
    return ended ? (EPOLLIN | EPOLLRDNORM) : 0;
}

int pidfd_release(inode* ino, filp* file)
{
    put_pid(static_cast<pid*>(file->private_data));
    return 0;
}

// The number as the namespace of the /proc the information is read through sees it.
void pidfd_show_fdinfo(seq_file* m, filp* file)
{
    pid* p = static_cast<pid*>(file->private_data);
    pid_namespace* ns = proc_inode_pid_ns(m->file->f_inode);
    seq_printf(m, "Pid:\t%d\n", pid_nr_ns(p, ns));
}

const file_operations pidfd_file_ops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

}  // namespace

filp* pidfd_file_open(pid* p)
{
    filp* f = anon_inode_getfile("[pidfd]", &pidfd_file_ops, get_pid(p), O_RDWR);
    if (IS_ERR(f))
        put_pid(p);
    return f;
}

int pidfd_create(pid* p)
{
    int fd = anon_inode_getfd("[pidfd]", &pidfd_file_ops, get_pid(p), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        put_pid(p);
    return fd;
}

pid* pidfd_file_pid(filp* file)
{
    if (file->f_op != &pidfd_file_ops)
        return static_cast<pid*>(ERR_PTR(-EBADF));
    return static_cast<pid*>(file->private_data);
}

}  // namespace varnu
