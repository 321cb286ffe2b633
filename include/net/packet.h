// Packet sockets' start-up (net/packet/af_packet.cpp): the "PACKET" protocol, family 17, the
// per-namespace socket list with /proc/net/packet, and the device notifier.
#pragma once

namespace varnu {

[[nodiscard]] int packet_family_start();
void packet_family_stop();

}  // namespace varnu
