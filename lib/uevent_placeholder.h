// Delivery of finished uevents.
//
// PLACEHOLDER until netlink sockets and the user-mode helper exist (their owners replace
// lib/uevent_placeholder.cpp): the datagram that would go to multicast group 1 of the
// kobject-uevent protocol, and the environment that would go to the helper, are handed to
// the sinks below when set (host tests keep them) and otherwise dropped. Both report 0, as a
// broadcast nobody listens to does.
#pragma once

#include <varnu/kobject.h>

namespace varnu {

struct uevent_sinks {
    void (*broadcast)(const char* datagram, size_t len);
    void (*helper)(char* const argv[], char* const envp[]);
};
extern uevent_sinks uevent_placeholder_sinks;

int uevent_broadcast_placeholder(const char* datagram, size_t len);
int uevent_helper_placeholder(uevent_env* env);

}  // namespace varnu
