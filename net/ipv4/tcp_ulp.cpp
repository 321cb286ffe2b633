// The registry of TCP upper-layer protocols. Changes take the registry lock; readers walk the
// list under RCU, and unregistering waits for them before the module may go.
#include <asm/tail_call.h>
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Protocols are kept on a list by name, and a socket is bound to one by storing its descriptor in
// ulp_ops. Attaching looks up the name, pins the owning module and runs init; release undoes this.
// The module reference taken by ulp_get lasts as long as ulp_ops points at the descriptor.
spinlock tcp_ulp_list_lock;
list_head tcp_ulp_list = list_head_init(tcp_ulp_list);

// The caller must hold the registry lock or be in an RCU read section, and may use the result only
// while that lasts.
tcp_ulp_desc* ulp_find(const char* name)
{
    for (tcp_ulp_desc* u : list_entries_rcu(&tcp_ulp_list, &tcp_ulp_desc::list))
        if (strcmp(u->name, name) == 0)
            return u;
    return nullptr;
}

// The named protocol with a reference on its module, or null.
const tcp_ulp_desc* ulp_get(const char* name)
{
    rcu_read_lock();
    tcp_ulp_desc* u = ulp_find(name);
    // A module already on its way out refuses the reference, and its protocol then counts as not
    // found.
    if (u && !try_module_get(u->owner))
        u = nullptr;
    rcu_read_unlock();
    return u;
}

}  // namespace

int tcp_register_ulp(tcp_ulp_desc* ulp)
{
    spin_lock_guard g(&tcp_ulp_list_lock);
    // Checked under the lock that also covers the insertion, so two callers cannot both add one
    // name.
    if (ulp_find(ulp->name))
        return -EEXIST;
    list_push_back_rcu(&ulp->list, &tcp_ulp_list);
    return 0;
}
EXPORT_SYMBOL(tcp_register_ulp);

void tcp_unregister_ulp(tcp_ulp_desc* ulp)
{
    {
        spin_lock_guard g(&tcp_ulp_list_lock);
        list_unlink_rcu(&ulp->list);
    }
    // This sleeps, so it has to come after the spinlock's scope has closed.
    synchronize_rcu();
}
EXPORT_SYMBOL(tcp_unregister_ulp);

void tcp_ulp_list_names(char* buf, unsigned long size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    unsigned long pos = 0;
    rcu_read_lock();
    for (tcp_ulp_desc* u : list_entries_rcu(&tcp_ulp_list, &tcp_ulp_desc::list)) {
        // snprintf returns the untruncated length, so pos can pass size and size - pos would wrap.
        // With size 8, "tls" gives pos 3, a following "espintcp" gives 12, and the walk stops with
        // "tls esp".
        if (pos >= size)
            break;
        int n = snprintf(buf + pos, size - pos, "%s%s", pos == 0 ? "" : " ", u->name);
        if (n > 0)
            pos += (unsigned long)(n);
    }
    rcu_read_unlock();
}

int tcp_ulp_attach(sock* sk, const char* name)
{
    const tcp_ulp_desc* u = ulp_get(name);
    if (!u && capable(CAP_NET_ADMIN)) {
        (void)request_module("tcp-ulp-%s", name);
        // Only this second lookup tells whether loading helped; the result of request_module is
        // ignored.
        u = ulp_get(name);
    }
    if (!u)
        return -ENOENT;

    inet_connection_sock* icsk = inet_csk(sk);
    int err = -EEXIST;
    if (!icsk->ulp_ops)
        err = u->init(sk);
    // A socket that already has a protocol and a failed init both end here, where the reference
    // from ulp_get is given back.
    if (err) {
        module_put(u->owner);
        return err;
    }
    icsk->ulp_ops = u;
    return 0;
}

namespace {

[[gnu::noinline]] void ulp_release_attached(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_ulp_desc* u = icsk->ulp_ops;
    // Runs before module_put, since the callback's code belongs to the module being released.
    if (u->release)
        u->release(sk);
    module_put(u->owner);
    icsk->ulp_ops = nullptr;
}

}  // namespace

__noinline void tcp_ulp_release(sock* sk)
{
    // No frame for a connection without an upper-layer protocol.
    if (!inet_csk(sk)->ulp_ops)
        return;
    return tail_call<ulp_release_attached>(sk);
}

}  // namespace varnu
