// PLACEHOLDER for IGMP's socket calls until IGMP is built: no membership can be made, so none
// needs dropping. Deleted with the change that builds IGMP.
#include "af_inet_internal.h"

#include <varnu/errno.h>

namespace varnu {

int ip_mc_join_group(sock*, ipv4_mc_request*) { return -EOPNOTSUPP; }
int ipv4_mc_socket_join_with_mode(sock*, ipv4_mc_request*, unsigned) { return -EOPNOTSUPP; }
int ip_mc_leave_group(sock*, ipv4_mc_request*) { return -EOPNOTSUPP; }
int ipv4_mc_socket_source(int, int, sock*, ipv4_mc_source_request*, int) { return -EOPNOTSUPP; }
int ipv4_mc_socket_set_filter(sock*, ip_msfilter*, int) { return -EOPNOTSUPP; }
int ipv4_mc_socket_get_filter(sock*, ip_msfilter*, void __user*, int __user*) { return -EOPNOTSUPP; }
int ipv4_mc_socket_get_group_filter(sock*, group_filter*, void __user*, int __user*) { return -EOPNOTSUPP; }
void ipv4_mc_socket_drop_all(sock*) {}

}  // namespace varnu
