// PLACEHOLDER delivery of uevents (see lib/uevent_placeholder.h).
#include "uevent_placeholder.h"

namespace varnu {

uevent_sinks uevent_placeholder_sinks;

int uevent_broadcast_placeholder(const char* datagram, size_t len)
{
    if (uevent_placeholder_sinks.broadcast)
        uevent_placeholder_sinks.broadcast(datagram, len);
    return 0;
}

}  // namespace varnu
