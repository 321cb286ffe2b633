// A socket's own filter: attaching a classic program (checked and converted by filter.cpp),
// replacing, locking, detaching and reading it back, its charge against the socket's option
// memory, and running it on a received buffer with trimming.
//
// The filter pointer is written only with the socket locked and read under RCU by receive
// paths in softirq context, so a replaced record is freed after a grace period: a receive
// that read the old pointer finishes on the old program.
#include <net/sock.h>
#include <net/sock_filter.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The control-buffer words a program may use: the 20 bytes after the queueing layer's
// packet length and its two 16-bit fields.
constexpr unsigned SK_FILTER_CB_AT = 8;
constexpr unsigned SK_FILTER_CB_LEN = 20;

sk_attached_filter* filter_of(sock* sk) { return static_cast<sk_attached_filter*>(sk->sk_filter); }

bool sk_filter_charge(sock* sk, const bpf_prog* prog)
{
    const int size = int(filter_prog_size(prog->len));
    if (size <= sysctl_optmem_max && atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        atomic_add(size, &sk->sk_omem_alloc);
        return true;
    }
    return false;
}

void sk_attached_filter_free_rcu(rcu_head* head)
{
    auto* fp = container_of(head, &sk_attached_filter::rcu);
    filter_prog_release(fp->prog);
    kfree(fp);
}

void sk_attached_filter_put(sk_attached_filter* fp)
{
    if (refcount_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_attached_filter_free_rcu);
}

void sk_filter_drop_charge(sock* sk, sk_attached_filter* fp)
{
    atomic_sub(int(filter_prog_size(fp->prog->len)), &sk->sk_omem_alloc);
    sk_attached_filter_put(fp);
}

int sk_filter_install(bpf_prog* prog, sock* sk)
{
    auto* fp = static_cast<sk_attached_filter*>(kmalloc(sizeof(sk_attached_filter), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    fp->prog = prog;
    if (!sk_filter_charge(sk, prog)) {
        kfree(fp);
        return -ENOMEM;
    }
    refcount_set(&fp->refcnt, 1);
    sk_attached_filter* old = filter_of(sk);
    rcu_assign_pointer(sk->sk_filter, static_cast<void*>(fp));
    if (old)
        sk_filter_drop_charge(sk, old);
    return 0;
}

}  // namespace

bpf_prog* sk_classic_filter_from_user(const classic_prog_kdesc* desc, sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return ERR_PTR<bpf_prog>(-EPERM);
    const unsigned len = desc->len;
    if (!desc->filter || len == 0 || len > CLASSIC_MAXINSNS)
        return ERR_PTR<bpf_prog>(-EINVAL);
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(len), 0);
    if (!prog)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    const unsigned long bytes = len * sizeof(::classic_insn);
    if (user_copy_in(prog->classic(), desc->filter, bytes)) {
        bpf_prog_free_memory(prog);
        return ERR_PTR<bpf_prog>(-EINVAL);
    }
    prog->len = len;
    if (classic_prog_save_copy(prog, u16(len))) {
        bpf_prog_free_memory(prog);
        return ERR_PTR<bpf_prog>(-ENOMEM);
    }
    return classic_prog_prepare(prog, nullptr);
}

int sk_attach_filter(const classic_prog_kdesc* desc, sock* sk)
{
    bpf_prog* prog = sk_classic_filter_from_user(desc, sk);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = sk_filter_install(prog, sk);
    if (err)
        filter_prog_release(prog);
    return err;
}

int sk_attach_loaded_prog(int fd, sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog* prog = bpf_prog_get_type_dev(fd, BPF_PROGTYPE_SOCKET_FILTER, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = sk_filter_install(prog, sk);
    if (err)
        bpf_prog_put(prog);
    return err;
}

int sk_detach_filter(sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    sk_attached_filter* fp = filter_of(sk);
    if (!fp)
        return -ENOENT;
    rcu_assign_pointer(sk->sk_filter, static_cast<void*>(nullptr));
    sk_filter_drop_charge(sk, fp);
    return 0;
}

void sk_filter_release_all(sock* sk)
{
    sk_attached_filter* fp = filter_of(sk);
    if (!fp)
        return;
    sk->sk_filter = nullptr;
    sk_filter_drop_charge(sk, fp);
}

bool sk_filter_share_with_clone(sock* clone, void* filter)
{
    auto* fp = static_cast<sk_attached_filter*>(filter);
    if (!refcount_inc_not_zero(&fp->refcnt))
        return false;
    if (!sk_filter_charge(clone, fp->prog)) {
        sk_attached_filter_put(fp);
        return false;
    }
    return true;
}

int sk_filter_copy_out(sock* sk, ::classic_insn __user* ubuf, unsigned count)
{
    lock_sock(sk);
    int ret = 0;
    sk_attached_filter* fp = filter_of(sk);
    if (fp) {
        const classic_prog_copy* copy = fp->prog->classic_source;
        if (!copy)
            ret = -EACCES;
        else if (count == 0)
            ret = copy->len;
        else if (count < copy->len)
            ret = -EINVAL;
        else if (user_copy_out(ubuf, copy->filter, copy->len * sizeof(::classic_insn)))
            ret = -EFAULT;
        else
            ret = copy->len;
    }
    release_sock(sk);
    return ret;
}

int sk_filter_trim_cap(sock* sk, skbuff* skb, unsigned cap)
{
    if (skb->from_reserves && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    // The ingress programs of the socket's group come before the socket's own filter.
    if (int err = cgroup_bpf_hook_skb(sk, skb, CG_ATTACH_INGRESS))
        return err;
    rcu_read_lock();
    sk_attached_filter* fp = rcu_dereference(*reinterpret_cast<sk_attached_filter* const*>(&sk->sk_filter));
    if (!fp) {
        rcu_read_unlock();
        return 0;
    }
    sock* saved = skb->sk;
    skb->sk = sk;
    // A program that uses the control-buffer words sees them zeroed; the layer that owns
    // the control area gets its bytes back.
    const bool uses_cb = fp->prog->flags & BPF_PROG_USES_CB;
    u8 cb_saved[SK_FILTER_CB_LEN];
    if (uses_cb) {
        memcpy(cb_saved, skb->control + SK_FILTER_CB_AT, SK_FILTER_CB_LEN);
        memset(skb->control + SK_FILTER_CB_AT, 0, SK_FILTER_CB_LEN);
    }
    const u32 res = bpf_prog_run_counted(fp->prog, skb);
    if (uses_cb)
        memcpy(skb->control + SK_FILTER_CB_AT, cb_saved, SK_FILTER_CB_LEN);
    skb->sk = saved;
    rcu_read_unlock();
    if (res == 0)
        return -EPERM;
    const u32 keep = res > cap ? res : cap;
    if (keep < skb->len)
        return pskb_trim(skb, keep);
    return 0;
}

unsigned sk_filter_run(sock* sk, skbuff* skb, unsigned snaplen)
{
    rcu_read_lock();
    sk_attached_filter* fp = rcu_dereference(*reinterpret_cast<sk_attached_filter* const*>(&sk->sk_filter));
    if (fp)
        snaplen = bpf_prog_run_counted(fp->prog, skb);
    rcu_read_unlock();
    return snaplen;
}

}  // namespace varnu
