// PLACEHOLDER for the loopback and blackhole devices (drivers/net/loopback.cpp, to come): the
// blackhole device as a bare record that routes may point at and count references on. It is
// never registered and nothing transmits through it yet.
#include <varnu/netdevice.h>

namespace varnu {

namespace {
int blackhole_refs;
constinit net_device blackhole_record = {.name = "blackhole_dev", .ref_count = &blackhole_refs};
}  // namespace

net_device* blackhole_netdev = &blackhole_record;

}  // namespace varnu
