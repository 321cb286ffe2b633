// The "nftest" hooks and logger (see nf_testhook.h).
#include "nf_testhook.h"

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/nf_log.h>
#include <net/sock.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

struct nftest_slot {
    nf_hook_ops ops;
    net_namespace* net;  // where the hook sits; null while the slot is free
    u32 protocol;
    u32 verdict;
    u32 log;
    u32 seen;
};

// Guards the slots' placement; the hooks read their own slot's settings, fixed while placed.
DEFINE_MUTEX(nftest_mutex);
nftest_slot slots[NFTEST_SLOTS];
u32 lines_logged;
bool logger_registered;

unsigned nftest_hook(void* priv, skbuff* skb, const nf_hook_state* state)
{
    auto* s = static_cast<nftest_slot*>(priv);
    if (ip_hdr(skb)->protocol != s->protocol)
        return NF_ACCEPT;
    __atomic_add_fetch(&s->seen, 1, __ATOMIC_RELAXED);
    if (s->log)
        nf_log_packet(state->net, state->pf, state->hook, skb, state->in, state->out, nullptr, "nftest %u: ",
                      unsigned(s - slots));
    return s->verdict;
}

void nftest_logfn(net_namespace*, u8, unsigned, const skbuff*, const net_device*, const net_device*,
                  const nf_loginfo*, const char*)
{
    __atomic_add_fetch(&lines_logged, 1, __ATOMIC_RELAXED);
}

nf_logger nftest_logger = {"nftestlog", NF_LOG_TYPE_LOG, nftest_logfn, nullptr};

void slot_clear(nftest_slot* s)
{
    if (s->net)
        nf_unregister_net_hook(s->net, &s->ops);
    s->net = nullptr;
}

int nftest_set(sock* sk, int, void __user* user, unsigned len)
{
    nftest_hook_req req;
    if (len < sizeof(req))
        return -EINVAL;
    if (user_copy_in(&req, user, sizeof(req)))
        return -EFAULT;
    if (req.slot >= NFTEST_SLOTS || (req.hooknum != NFTEST_REMOVE && req.hooknum >= NF_INET_NUMHOOKS) ||
        (req.verdict != NF_ACCEPT && req.verdict != NF_DROP))
        return -EINVAL;
    mutex_lock(&nftest_mutex);
    // The logger joins the table with the first hook, so that the in-image suites, which never
    // place one, see the table they expect.
    int err = logger_registered ? 0 : nf_log_register(NFPROTO_IPV4, &nftest_logger);
    if (err) {
        mutex_unlock(&nftest_mutex);
        return err;
    }
    logger_registered = true;
    nftest_slot* s = &slots[req.slot];
    slot_clear(s);
    if (req.hooknum != NFTEST_REMOVE) {
        s->ops = {nftest_hook, nullptr, s, NFPROTO_IPV4, req.hooknum, req.priority};
        s->protocol = req.protocol;
        s->verdict = req.verdict;
        s->log = req.log;
        s->seen = 0;
        err = nf_register_net_hook(sock_net(sk), &s->ops);
        if (!err)
            s->net = sock_net(sk);
    }
    mutex_unlock(&nftest_mutex);
    return err;
}

int nftest_get(sock*, int, void __user* user, int* len)
{
    if (*len < int(sizeof(nftest_counts)))
        return -EINVAL;
    nftest_counts c{};
    for (u32 i = 0; i < NFTEST_SLOTS; i++)
        c.seen[i] = __atomic_load_n(&slots[i].seen, __ATOMIC_RELAXED);
    c.logged = __atomic_load_n(&lines_logged, __ATOMIC_RELAXED);
    if (user_copy_out(user, &c, sizeof(c)))
        return -EFAULT;
    *len = int(sizeof(c));
    return 0;
}

nf_sockopt_ops nftest_sockopts = {
    .list = {},
    .pf = NFPROTO_IPV4,
    .set_optmin = NFTEST_SO_HOOK,
    .set_optmax = NFTEST_SO_HOOK + 1,
    .set = nftest_set,
    .get_optmin = NFTEST_SO_COUNTS,
    .get_optmax = NFTEST_SO_COUNTS + 1,
    .get = nftest_get,
    .owner = nullptr,
};

// A namespace that ends takes the hooks placed in it away first.
void nftest_net_pre_exit(net_namespace* net)
{
    mutex_lock(&nftest_mutex);
    for (nftest_slot& s : slots) {
        if (s.net == net)
            slot_clear(&s);
    }
    mutex_unlock(&nftest_mutex);
}

pernet_ops nftest_net_ops = {
    .list = {},
    .init = nullptr,
    .pre_exit = nftest_net_pre_exit,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int nftest_register()
{
    int err = register_pernet_subsys(&nftest_net_ops);
    if (err)
        return err;
    err = nf_register_sockopt(&nftest_sockopts);
    if (err)
        unregister_pernet_subsys(&nftest_net_ops);
    return err;
}

}  // namespace varnu
