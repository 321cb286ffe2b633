// The sysctl and socket-option hooks: each builds the record its programs' contexts are
// rewritten onto, runs the effective array of the group concerned and turns what the
// programs left in the record into the call's outcome; and the device-node check of open and
// mknod in front of the attach code's device hook.
//
// The sysctl hook runs in the reading or writing task and may sleep before the run (it reads
// the current value through the entry's own handler); the socket-option hooks hold the socket
// lock around the run. Every buffer is freed on every path except the kernel option buffer
// that setsockopt hands to its caller.
#include <net/sock.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/cgroup.h>
#include <varnu/devnum.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/jump_label.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Runs the current task's array for `type` on `ctx`.
u32 run_current(u32 type, const void* ctx)
{
    rcu_read_lock();
    u32 ret = cgroup_bpf_run_cgroup(task_dfl_cgroup(current), type, ctx);
    rcu_read_unlock();
    return ret;
}

// A zeroed option buffer of `len` bytes, at most SOCKOPT_BUF_MAX: its size, or -EINVAL for a
// negative length, -ENOMEM.
int sockopt_alloc_buffer(sockopt_hook_state* ctx, int len)
{
    if (len < 0)
        return -EINVAL;
    len = min(len, SOCKOPT_BUF_MAX);
    // One byte at least, so that an empty buffer is still a buffer to free.
    ctx->optval = static_cast<u8*>(kzalloc(size_t(max(len, 1)), GFP_USER));
    if (!ctx->optval)
        return -ENOMEM;
    ctx->optval_end = ctx->optval + len;
    return len;
}

void sockopt_free_buffer(sockopt_hook_state* ctx)
{
    kfree(ctx->optval);
    ctx->optval = ctx->optval_end = nullptr;
}

int sockopt_buffer_size(const sockopt_hook_state* ctx) { return int(ctx->optval_end - ctx->optval); }

u32 run_locked(sock* sk, u32 type, const sockopt_hook_state* ctx)
{
    lock_sock(sk);
    u32 ret = cgroup_bpf_run_cgroup(sock_cgroup_ptr(sk->sk_cgrp_data), type, ctx);
    release_sock(sk);
    return ret;
}

}  // namespace

// ---- sysctl ----

bool sysctl_array_reads_value(const bpf_prog_run_array* array)
{
    for (const bpf_prog_array_item* item = array->items; item->prog; item++)
        if (item->prog->aux && item->prog->aux->reads_sysctl_value)
            return true;
    return false;
}

int sysctl_hook_prepare(sysctl_hook_state* ctx, sysctl_header* head, sysctl_table* table, int write,
                        void __user* buf, size_t count, s64* ppos, bool want_value)
{
    *ctx = sysctl_hook_state{};
    ctx->head = head;
    ctx->table = table;
    ctx->write = write;
    ctx->ppos = ppos;
    ctx->cur_len = SYSCTL_VALUE_MAX;

    // Failures leave the value empty: the programs decide what that means. Programs that
    // cannot read it do not pay for it.
    ctx->cur_val = want_value ? static_cast<char*>(kmalloc(SYSCTL_VALUE_MAX, GFP_KERNEL)) : nullptr;
    if (ctx->cur_val && table->proc_handler) {
        size_t len = SYSCTL_VALUE_MAX;
        s64 pos = 0;
        unsigned long limit = get_addr_limit();
        set_addr_limit(KERNEL_ADDR_LIMIT);
        int err = table->proc_handler(table, 0, reinterpret_cast<void __user*>(ctx->cur_val), &len, &pos);
        set_addr_limit(limit);
        ctx->cur_len = err ? 0 : u32(min(len, size_t(SYSCTL_VALUE_MAX)));
    } else {
        ctx->cur_len = 0;
    }

    if (write && buf && count) {
        ctx->new_val = static_cast<char*>(kmalloc(SYSCTL_VALUE_MAX, GFP_KERNEL));
        ctx->new_len = u32(min(count, size_t(SYSCTL_VALUE_MAX)));
        if (!ctx->new_val || user_copy_in(ctx->new_val, buf, ctx->new_len))
            ctx->new_len = 0;
    }
    return 0;
}

int sysctl_hook_finish(sysctl_hook_state* ctx, u32 ret, size_t* pcount, void** new_buf)
{
    // Most reads have neither buffer: no calls for them.
    if (ctx->cur_val) {
        kfree(ctx->cur_val);
        ctx->cur_val = nullptr;
    }
    if (ret == 1 && ctx->new_updated) {
        *new_buf = ctx->new_val;
        *pcount = ctx->new_len;
    } else if (ctx->new_val) {
        kfree(ctx->new_val);
    }
    ctx->new_val = nullptr;
    return ret == 1 ? 0 : -EPERM;
}

int __cgroup_bpf_run_filter_sysctl(sysctl_header* head, sysctl_table* table, int write, void __user* buf,
                                   size_t* pcount, s64* ppos, void** new_buf, u32 type)
{
    rcu_read_lock();
    const bool want_value = sysctl_array_reads_value(cgroup_bpf_effective(task_dfl_cgroup(current), type));
    rcu_read_unlock();
    sysctl_hook_state ctx;
    if (int err = sysctl_hook_prepare(&ctx, head, table, write, buf, *pcount, ppos, want_value))
        return err;
    return sysctl_hook_finish(&ctx, run_current(type, &ctx), pcount, new_buf);
}

// ---- setsockopt ----

int setsockopt_hook_prepare(sockopt_hook_state* ctx, sock* sk, int level, int optname, char __user* optval,
                            int optlen)
{
    *ctx = sockopt_hook_state{};
    ctx->sk = sk;
    ctx->level = level;
    ctx->optname = optname;
    int size = sockopt_alloc_buffer(ctx, max(16, optlen));
    if (size < 0)
        return size;
    ctx->optlen = optlen;
    if (user_copy_in(ctx->optval, optval, static_cast<unsigned long>(max(0, min(optlen, size))))) {
        sockopt_free_buffer(ctx);
        return -EFAULT;
    }
    return 0;
}

int setsockopt_hook_finish(sockopt_hook_state* ctx, u32 ret, int* level, int* optname, int* optlen,
                           char** kernel_optval)
{
    int err;
    if (ret != 1) {
        err = -EPERM;
    } else if (ctx->optlen == -1) {
        err = 1;  // the programs handled the option
    } else if (ctx->optlen > sockopt_buffer_size(ctx) || ctx->optlen < -1) {
        err = -EFAULT;
    } else {
        *level = ctx->level;
        *optname = ctx->optname;
        err = 0;
        if (ctx->optlen != 0) {
            // The kernel's handler gets the programs' value; the caller frees it.
            *optlen = ctx->optlen;
            *kernel_optval = reinterpret_cast<char*>(ctx->optval);
            ctx->optval = ctx->optval_end = nullptr;
            return 0;
        }
        // Length 0: the handler takes the caller's own value.
    }
    sockopt_free_buffer(ctx);
    return err;
}

int __cgroup_bpf_run_filter_setsockopt(sock* sk, int* level, int* optname, char __user* optval, int* optlen,
                                       char** kernel_optval)
{
    if (!cgroup_bpf_hooks_enabled() || cgroup_bpf_prog_array_empty(sock_cgroup_ptr(sk->sk_cgrp_data), CG_ATTACH_SETSOCKOPT))
        return 0;
    sockopt_hook_state ctx;
    if (int err = setsockopt_hook_prepare(&ctx, sk, *level, *optname, optval, *optlen))
        return err;
    u32 ret = run_locked(sk, CG_ATTACH_SETSOCKOPT, &ctx);
    return setsockopt_hook_finish(&ctx, ret, level, optname, optlen, kernel_optval);
}

// ---- getsockopt ----

int getsockopt_hook_prepare(sockopt_hook_state* ctx, sock* sk, int level, int optname, char __user* optval,
                            int __user* optlen, int max_optlen, int retval)
{
    *ctx = sockopt_hook_state{};
    ctx->sk = sk;
    ctx->level = level;
    ctx->optname = optname;
    ctx->retval = retval;
    ctx->optlen = max_optlen;
    int size = sockopt_alloc_buffer(ctx, max_optlen);
    if (size < 0)
        return size;
    if (retval == 0) {
        // What the kernel's handler returned: its length word, then that much of the value.
        int len;
        if (get_user(len, optlen) || len < 0 ||
            user_copy_in(ctx->optval, optval, static_cast<unsigned long>(min(len, size)))) {
            sockopt_free_buffer(ctx);
            return -EFAULT;
        }
        ctx->optlen = len;
    }
    return 0;
}

int getsockopt_hook_finish(sockopt_hook_state* ctx, u32 ret, int retval, char __user* optval, int __user* optlen)
{
    int err;
    if (ret != 1) {
        err = -EPERM;
    } else if (ctx->optlen > sockopt_buffer_size(ctx) || ctx->optlen < 0) {
        err = -EFAULT;
    } else if (ctx->retval != 0 && ctx->retval != retval) {
        err = -EFAULT;  // programs may clear the handler's error, not make up another
    } else if (ctx->optlen != 0 &&
               (user_copy_out(optval, ctx->optval, static_cast<unsigned long>(ctx->optlen)) ||
                put_user(int(ctx->optlen), optlen))) {
        err = -EFAULT;
    } else {
        err = ctx->retval;
    }
    sockopt_free_buffer(ctx);
    return err;
}

int __cgroup_bpf_run_filter_getsockopt(sock* sk, int level, int optname, char __user* optval, int __user* optlen,
                                       int max_optlen, int retval)
{
    if (!cgroup_bpf_hooks_enabled() || cgroup_bpf_prog_array_empty(sock_cgroup_ptr(sk->sk_cgrp_data), CG_ATTACH_GETSOCKOPT))
        return retval;
    sockopt_hook_state ctx;
    if (int err = getsockopt_hook_prepare(&ctx, sk, level, optname, optval, optlen, max_optlen, retval))
        return err;
    u32 ret = run_locked(sk, CG_ATTACH_GETSOCKOPT, &ctx);
    return getsockopt_hook_finish(&ctx, ret, retval, optval, optlen);
}

// ---- device nodes ----

int __cgroup_bpf_dev_node_check(u16 mode, u32 rdev, short access)
{
    if (!S_ISCHR(mode) && !S_ISBLK(mode))
        return 0;
    short kind = S_ISCHR(mode) ? short(DEV_KIND_CHAR) : short(DEV_KIND_BLOCK);
    return __cgroup_bpf_check_dev_permission(kind, MAJOR(rdev), MINOR(rdev), access, CG_ATTACH_DEVICE) ? -EPERM
                                                                                                        : 0;
}

}  // namespace varnu
