// Per-namespace user counts.
//
// PLACEHOLDER until user namespaces exist (the credentials subsystem owns their record and
// limits): there is only the initial namespace, so one record counts for every uid and no
// limit applies. The counts are kept, so that a missing uncount still shows.
#include <varnu/bug.h>
#include <varnu/ucount.h>

namespace varnu {

constinit ucounts ucounts_placeholder = {};

ucounts* ucount_inc(user_namespace* ns, kuid_t uid, ucount_type type)
{
    ucounts_placeholder.count++;
    atomic_inc(&ucounts_placeholder.ucount[type]);
    return &ucounts_placeholder;
}

void ucount_dec(ucounts* uc, ucount_type type)
{
    WARN_ON(atomic_read(&uc->ucount[type]) <= 0);
    if (atomic_read(&uc->ucount[type]) > 0)
        atomic_dec(&uc->ucount[type]);
    uc->count--;
}

}  // namespace varnu
