// PLACEHOLDER for the blackhole device of drivers/net/loopback.cpp, which the device core
// builds: the record routes fall back to once their device goes. Until it is registered at
// start-up nothing points here, so the slot stays empty. Delete this file when it lands.
#include <varnu/netdevice.h>

namespace varnu {

net_device* blackhole_netdev;

}  // namespace varnu
