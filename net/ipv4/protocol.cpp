// The IPv4 protocol and offload tables (see net/protocol.h for the rules readers follow).
#include <net/protocol.h>
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>

namespace varnu {

const inet_protocol* inet_protos[MAX_INET_PROTOS];
const inet_offload* inet_offloads[MAX_INET_PROTOS];

namespace {

// Installs `rec` only into an empty slot, so that a racing second installer cannot replace
// a record readers already use.
template <typename R>
int install(const R** table, const R* rec, unsigned char protocol)
{
    const R* none = nullptr;
    return cmpxchg(&table[protocol], none, rec) == nullptr ? 0 : -1;
}

// Clears the slot only if it still holds `rec`; waits for readers in both cases, so that the
// caller may free whatever it stopped using.
template <typename R>
int remove(const R** table, const R* rec, unsigned char protocol)
{
    int ret = cmpxchg(&table[protocol], rec, static_cast<const R*>(nullptr)) == rec ? 0 : -1;
    synchronize_net();
    return ret;
}

}  // namespace

int inet_add_protocol(const inet_protocol* prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", unsigned(protocol));
        return -EINVAL;
    }
    return install(inet_protos, prot, protocol);
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_del_protocol(const inet_protocol* prot, unsigned char protocol)
{
    return remove(inet_protos, prot, protocol);
}
EXPORT_SYMBOL(inet_del_protocol);

int inet_add_offload(const inet_offload* prot, unsigned char protocol)
{
    return install(inet_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet_add_offload);

int inet_del_offload(const inet_offload* prot, unsigned char protocol)
{
    return remove(inet_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet_del_offload);

}  // namespace varnu
