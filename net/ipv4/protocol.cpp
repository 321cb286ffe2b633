// The IPv4 protocol and offload tables (see net/protocol.h for the rules readers follow).
#include <net/protocol.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/printk.h>

namespace varnu {

const inet_protocol* inet_protos[MAX_INET_PROTOS];
const inet_offload* inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const inet_protocol* prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", unsigned(protocol));
        return -EINVAL;
    }
    return protocol_slot_install(inet_protos, prot, protocol);
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_del_protocol(const inet_protocol* prot, unsigned char protocol)
{
    return protocol_slot_remove(inet_protos, prot, protocol);
}
EXPORT_SYMBOL(inet_del_protocol);

int inet_add_offload(const inet_offload* prot, unsigned char protocol)
{
    return protocol_slot_install(inet_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet_add_offload);

int inet_del_offload(const inet_offload* prot, unsigned char protocol)
{
    return protocol_slot_remove(inet_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet_del_offload);

}  // namespace varnu
