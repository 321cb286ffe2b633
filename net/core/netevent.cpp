// The network-event chain.
#include <net/netevent.h>

#include <varnu/notifier.h>

namespace varnu {

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int register_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long event, void* data)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, event, data);
}

}  // namespace varnu
