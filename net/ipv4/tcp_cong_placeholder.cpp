// PLACEHOLDER for TCP's congestion-control registry until TCP is built: no algorithm is
// registered, so every name is unknown. Deleted in the change that builds TCP.
#include <net/tcp_cong.h>

namespace varnu {

u32 tcp_ca_get_key_by_name(net_namespace*, const char*, bool* ecn_ca)
{
    *ecn_ca = false;
    return 0;
}

}  // namespace varnu
