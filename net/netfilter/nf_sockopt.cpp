// Socket-option ranges claimed by modules. The IPv4 and IPv6 option code hands over what it
// does not know; a range's function runs without nf_sockopt_mutex, kept alive by a reference
// on its owner module.
#include <varnu/netfilter.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);
list_head nf_sockopts = list_head_init(nf_sockopts);  // newest first; guarded by nf_sockopt_mutex

// [a, b) and [m, n) share an option.
constexpr bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The range of the family holding the option, with its owner held; an error pointer else.
nf_sockopt_ops* nf_sockopt_lookup(u8 pf, int val, bool get)
{
    mutex_guard g(&nf_sockopt_mutex);
    for (nf_sockopt_ops* ops : list_entries(&nf_sockopts, &nf_sockopt_ops::list)) {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner))
            return static_cast<nf_sockopt_ops*>(ERR_PTR(-ENOPROTOOPT));
        if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
                : (val >= ops->set_optmin && val < ops->set_optmax))
            return ops;
        module_put(ops->owner);
    }
    return static_cast<nf_sockopt_ops*>(ERR_PTR(-ENOPROTOOPT));
}

}  // namespace

int nf_register_sockopt(nf_sockopt_ops* reg)
{
    mutex_guard g(&nf_sockopt_mutex);
    for (nf_sockopt_ops* ops : list_entries(&nf_sockopts, &nf_sockopt_ops::list)) {
        if (ops->pf == reg->pf &&
            (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
             overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
            return -EBUSY;
    }
    list_push_front(&reg->list, &nf_sockopts);
    return 0;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(nf_sockopt_ops* reg)
{
    mutex_guard g(&nf_sockopt_mutex);
    list_unlink(&reg->list);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(sock* sk, u8 pf, int val, void __user* opt, unsigned len)
{
    nf_sockopt_ops* ops = nf_sockopt_lookup(pf, val, false);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    int ret = ops->set(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(sock* sk, u8 pf, int val, void __user* opt, int* len)
{
    nf_sockopt_ops* ops = nf_sockopt_lookup(pf, val, true);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    int ret = ops->get(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(nf_getsockopt);

int nf_getsockopt_user(sock* sk, u8 pf, int val, void __user* opt, int __user* len)
{
    int klen;
    if (get_user(klen, len))
        return -EFAULT;
    int ret = nf_getsockopt(sk, pf, val, opt, &klen);
    if (ret >= 0 && put_user(klen, len))
        return -EFAULT;
    return ret;
}

}  // namespace varnu
