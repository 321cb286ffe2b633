// The socket-diagnostics registry: netlink protocol 4 in every namespace, answered by one
// handler per socket family; destroy reports for the dying TCP and UDP sockets of listeners;
// the cookie, memory and filter helpers the handlers answer with.
//
// Locks: `diag_request_mutex` serialises whole requests (a request may load a module, which
// registers a handler); `diag_table_mutex` guards the table and is held around every call of
// a handler, so that a handler cannot go away while it runs. Order: request, then table.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <net/sock_filter.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/kmod.h>
#include <varnu/lock_guard.h>
#include <varnu/net.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/filter.h>

namespace varnu {

namespace {

constexpr int NETLINK_FAMILY = 16;
constexpr int PROTO_TCP = 6;
constexpr int PROTO_UDP = 17;
constexpr int PROTO_RAW = 255;
constexpr int SOCK_TYPE_RAW = 3;
// What a destroy report is built in: one family's answer for one socket.
constexpr unsigned DESTROY_REPORT_SIZE = 332;

DEFINE_MUTEX(diag_table_mutex);
DEFINE_MUTEX(diag_request_mutex);

const diag_family_handler* diag_handlers[SDIAG_FAMILY_MAX + 1];  // guarded by diag_table_mutex
diag_inet_compat_fn diag_inet_compat;                            // guarded by diag_table_mutex

workqueue* diag_events_wq;

struct diag_net_state {
    sock* diag_sock;
};
unsigned diag_net_id;

diag_net_state* diag_state(const net_namespace* net)
{
    return static_cast<diag_net_state*>(net_generic_data(net, diag_net_id));
}

}  // namespace

// ---- the registry ----

int sock_diag_register(const diag_family_handler* h)
{
    if (h->family > SDIAG_FAMILY_MAX)
        return -EINVAL;
    mutex_guard g(&diag_table_mutex);
    if (diag_handlers[h->family])
        return -EBUSY;
    diag_handlers[h->family] = h;
    return 0;
}

void sock_diag_unregister(const diag_family_handler* h)
{
    if (h->family > SDIAG_FAMILY_MAX)
        return;
    mutex_guard g(&diag_table_mutex);
    BUG_ON(diag_handlers[h->family] != h);
    diag_handlers[h->family] = nullptr;
}

void sock_diag_register_inet_compat(diag_inet_compat_fn fn)
{
    mutex_guard g(&diag_table_mutex);
    diag_inet_compat = fn;
}

void sock_diag_unregister_inet_compat(diag_inet_compat_fn)
{
    mutex_guard g(&diag_table_mutex);
    diag_inet_compat = nullptr;
}

// ---- helpers of the handlers ----

int sock_diag_check_cookie(sock* sk, const u32 cookie[2])
{
    if (cookie[0] == 0xffffffffu && cookie[1] == 0xffffffffu)
        return 0;
    u64 res = sock_cookie_assign(sk);
    if (cookie[0] != u32(res) || cookie[1] != u32(res >> 32))
        return -ESTALE;
    return 0;
}

void sock_diag_save_cookie(sock* sk, u32 cookie[2])
{
    u64 res = sock_cookie_assign(sk);
    cookie[0] = u32(res);
    cookie[1] = u32(res >> 32);
}

int sock_diag_put_meminfo(sock* sk, skbuff* skb, int attrtype)
{
    nla_header* attr = nla_reserve(skb, attrtype, int(SDIAG_MEM_WORDS * sizeof(u32)));
    if (!attr)
        return -EMSGSIZE;
    sk_get_meminfo(sk, static_cast<u32*>(nla_payload(attr)));
    return 0;
}

int sock_diag_put_filterinfo(bool may_report, sock* sk, skbuff* skb, int attrtype)
{
    if (!may_report)
        return nla_put_empty(skb, attrtype) ? -EMSGSIZE : 0;
    rcu_read_lock();
    int err = 0;
    auto* filter = static_cast<sk_attached_filter*>(rcu_dereference(sk->sk_filter));
    if (filter && filter->prog->classic_source) {
        const classic_prog_copy* copy = filter->prog->classic_source;
        unsigned bytes = copy->len * unsigned(sizeof(::classic_insn));
        nla_header* attr = nla_reserve(skb, attrtype, int(bytes));
        if (!attr)
            err = -EMSGSIZE;
        else
            memcpy(nla_payload(attr), copy->filter, bytes);
    }
    rcu_read_unlock();
    return err;
}

int sock_diag_destroy(sock* sk, int err)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!sk->sk_prot->diag_destroy)
        return -EOPNOTSUPP;
    return sk->sk_prot->diag_destroy(sk, err);
}

int sock_load_diag_module(int family, int protocol)
{
    if (!protocol) {
        if (!sock_is_registered(family))
            return -ENOENT;
        return __request_module(true, "net-pf-%d-proto-%d-type-%d", NETLINK_FAMILY, NL_PROTO_SOCK_DIAG,
                                family);
    }
    // An IPv4 protocol has a handler module only when its transport is there (raw always is).
    if (family == AF_INET && protocol != PROTO_RAW &&
        (unsigned(protocol) >= MAX_INET_PROTOS || !READ_ONCE(inet_protos[protocol])))
        return -ENOENT;
    return __request_module(true, "net-pf-%d-proto-%d-type-%d-%d", NETLINK_FAMILY, NL_PROTO_SOCK_DIAG, family,
                            protocol);
}

// ---- requests ----

namespace {

int diag_netlink_msg(skbuff* skb, nlmsg_header* nlh, nl_ext_ack*)
{
    switch (nlh->msg_type) {
    case SDIAG_MSG_INET_OLD:
    case SDIAG_MSG_INET_OLD_ALT: {
        bool missing;
        {
            mutex_guard g(&diag_table_mutex);
            missing = !diag_inet_compat;
        }
        if (missing)
            (void)sock_load_diag_module(AF_INET, 0);
        mutex_guard g(&diag_table_mutex);
        return diag_inet_compat ? diag_inet_compat(skb, nlh) : -EOPNOTSUPP;
    }
    case SDIAG_MSG_BY_FAMILY:
    case SDIAG_MSG_DESTROY: {
        if (nlmsg_payload_len(nlh) < int(sizeof(sdiag_request)))
            return -EINVAL;
        const auto* req = static_cast<const sdiag_request*>(nlmsg_payload(nlh));
        if (req->sdiag_family > SDIAG_FAMILY_MAX)
            return -EINVAL;
        bool missing;
        {
            mutex_guard g(&diag_table_mutex);
            missing = !diag_handlers[req->sdiag_family];
        }
        if (missing)
            (void)sock_load_diag_module(req->sdiag_family, 0);
        mutex_guard g(&diag_table_mutex);
        const diag_family_handler* h = diag_handlers[req->sdiag_family];
        if (!h)
            return -ENOENT;
        if (nlh->msg_type == SDIAG_MSG_BY_FAMILY)
            return h->dump(skb, nlh);
        return h->destroy ? h->destroy(skb, nlh) : -EOPNOTSUPP;
    }
    default:
        return -EINVAL;
    }
}

void diag_netlink_input(skbuff* skb)
{
    mutex_guard g(&diag_request_mutex);
    netlink_rcv_skb(skb, diag_netlink_msg);
}

int diag_netlink_bind(net_namespace*, int group)
{
    int family = 0;
    switch (group) {
    case SDIAG_GROUP_INET_TCP_DESTROY:
    case SDIAG_GROUP_INET_UDP_DESTROY:
        family = AF_INET;
        break;
    case SDIAG_GROUP_INET6_TCP_DESTROY:
    case SDIAG_GROUP_INET6_UDP_DESTROY:
        family = AF_INET6;
        break;
    default:
        return 0;
    }
    WRITE_ONCE(sock_diag_destroy_joined, true);
    bool missing;
    {
        mutex_guard g(&diag_table_mutex);
        missing = !diag_handlers[family];
    }
    if (missing)
        (void)sock_load_diag_module(family, 0);
    return 0;
}

// ---- destroy reports ----

struct diag_report_work {
    work_item work;
    sock* sk;
};

void diag_report_fn(work_item* w)
{
    auto* bsk = container_of(w, &diag_report_work::work);
    sock* sk = bsk->sk;
    unsigned group = sock_diag_destroy_group(sk);
    BUG_ON(!group);
    skbuff* skb = alloc_skb(DESTROY_REPORT_SIZE, GFP_KERNEL);
    if (skb) {
        int err = -ENOENT;
        {
            mutex_guard g(&diag_table_mutex);
            const diag_family_handler* h = diag_handlers[sk->sk_family];
            if (h && h->get_info)
                err = h->get_info(skb, sk);
        }
        if (!err)
            (void)netlink_broadcast(sock_diag_socket(sock_net(sk)), skb, 0, group, GFP_KERNEL);
        else
            kfree_skb(skb);
    }
    sk_destruct(sk);
    kfree(bsk);
}

}  // namespace

unsigned sock_diag_destroy_group(const sock* sk)
{
    bool tcp = sk->sk_protocol == PROTO_TCP;
    bool udp = sk->sk_protocol == PROTO_UDP;
    if (sk->sk_type == SOCK_TYPE_RAW || (!tcp && !udp))
        return SDIAG_GROUP_NONE;
    if (sk->sk_family == AF_INET)
        return tcp ? SDIAG_GROUP_INET_TCP_DESTROY : SDIAG_GROUP_INET_UDP_DESTROY;
    if (sk->sk_family == AF_INET6)
        return tcp ? SDIAG_GROUP_INET6_TCP_DESTROY : SDIAG_GROUP_INET6_UDP_DESTROY;
    return SDIAG_GROUP_NONE;
}

sock* sock_diag_socket(const net_namespace* net)
{
    if (!diag_net_id)  // the registry has not started
        return nullptr;
    return diag_state(net)->diag_sock;
}

bool sock_diag_destroy_joined;

bool sock_diag_destroy_listeners_check(const sock* sk)
{
    if (!sk->sk_net_refcnt)
        return false;
    unsigned group = sock_diag_destroy_group(sk);
    sock* nlsk = sock_diag_socket(sock_net(sk));
    return group && nlsk && netlink_has_listeners(nlsk, group);
}

void diag_report_destroy(sock* sk)
{
    // Often the last reference of an interrupt-context free: the report sleeps, so it runs
    // from the workqueue.
    auto* bsk = static_cast<diag_report_work*>(kmalloc(sizeof(diag_report_work), GFP_ATOMIC));
    if (!bsk) {
        sk_destruct(sk);
        return;
    }
    INIT_WORK(&bsk->work, diag_report_fn);
    bsk->sk = sk;
    queue_work(diag_events_wq, &bsk->work);
}

// ---- per namespace and start-up ----

namespace {

int diag_net_init(net_namespace* n)
{
    nl_kernel_cfg cfg = {};
    cfg.groups = SDIAG_GROUP_COUNT;
    cfg.input = diag_netlink_input;
    cfg.bind = diag_netlink_bind;
    cfg.flags = NL_TABLE_ANYONE_JOINS;
    sock* sk = netlink_kernel_create(n, NL_PROTO_SOCK_DIAG, &cfg);
    if (!sk)
        return -ENOMEM;
    diag_state(n)->diag_sock = sk;
    return 0;
}

void diag_net_exit(net_namespace* n)
{
    diag_net_state* st = diag_state(n);
    netlink_kernel_release(st->diag_sock);
    st->diag_sock = nullptr;
}

pernet_ops diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
    .id = &diag_net_id,
    .size = sizeof(diag_net_state),
};

}  // namespace

int sock_diag_start()
{
    diag_events_wq = alloc_workqueue("sock_diag_events", 0, 0);
    BUG_ON(!diag_events_wq);
    return register_pernet_subsys(&diag_net_ops);
}

}  // namespace varnu
