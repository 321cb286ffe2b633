// Delivery of finished uevents.
//
// PLACEHOLDER until netlink sockets exist (their owner replaces lib/uevent_placeholder.cpp):
// the datagram that would go to multicast group 1 of the kobject-uevent protocol is handed to
// the sink below when set (host tests keep it) and otherwise dropped. It reports 0, as a
// broadcast nobody listens to does.
#pragma once

#include <varnu/kobject.h>

namespace varnu {

struct uevent_sinks {
    void (*broadcast)(const char* datagram, size_t len);
};
extern uevent_sinks uevent_placeholder_sinks;

int uevent_broadcast_placeholder(const char* datagram, size_t len);

}  // namespace varnu
