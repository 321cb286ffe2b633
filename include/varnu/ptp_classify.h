// The PTP classifier: which frames carry PTP event messages (the ones drivers time-stamp),
// over what transport and in which protocol version.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct skbuff;

// The classifier's answer: 0 for no event message, else the version in the low four bits
// and the transport above.
constexpr unsigned PTP_VERSION_MASK = 0x0f;
constexpr unsigned PTP_OVER_UDP4 = 0x10;
constexpr unsigned PTP_OVER_UDP6 = 0x20;
constexpr unsigned PTP_OVER_ETHERNET = 0x40;
constexpr unsigned PTP_IN_VLAN = 0x80;
// The UDP port of event messages.
constexpr u16 PTP_EVENT_PORT = 319;

// Builds the classifier at start-up; a failure stops the system.
void ptp_classifier_init();
// Classifies a frame whose data starts at its link-layer header.
unsigned ptp_classify_raw(const skbuff* skb);

}  // namespace varnu
