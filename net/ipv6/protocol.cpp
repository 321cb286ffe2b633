// The IPv6 protocol and offload tables: next-header value to receiver and to offload record
// (see net/ipv6.h; the slot rules are those of net/protocol.h).
#include <net/ipv6.h>
#include <net/protocol.h>
#include <varnu/export.h>

namespace varnu {

const inet6_protocol* inet6_protos[MAX_INET_PROTOS];
const inet_offload* inet6_offloads[MAX_INET_PROTOS];

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return protocol_slot_install(inet6_protos, prot, protocol);
}
EXPORT_SYMBOL(inet6_add_protocol);

int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return protocol_slot_remove(inet6_protos, prot, protocol);
}
EXPORT_SYMBOL(inet6_del_protocol);

int inet6_add_offload(const inet_offload* prot, unsigned char protocol)
{
    return protocol_slot_install(inet6_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet6_add_offload);

int inet6_del_offload(const inet_offload* prot, unsigned char protocol)
{
    return protocol_slot_remove(inet6_offloads, prot, protocol);
}
EXPORT_SYMBOL(inet6_del_offload);

}  // namespace varnu
