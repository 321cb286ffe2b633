// User counts with the host tests' look (host_hooks.h) at one record's count.
#include "kernel/ucount.cpp"

#include <host_hooks.h>

namespace varnu {

int ucount_read(user_namespace* ns, kuid_t uid, ucount_type type)
{
    ucounts_guard g;
    ucounts* uc = find_ucounts(ns, uid, ucounts_hash(ns, uid));
    return uc ? atomic_read(&uc->ucount[type]) : 0;
}

}  // namespace varnu
