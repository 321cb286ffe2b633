// "tact", the test-only action kind (host tests and the test image): its control code is the
// configured one, and it can send a clone of each packet to a device, as a redirect (the
// original is then stolen) or a mirror (the original goes on). The options nest holds one
// TCA_TACT_PARMS record.
#pragma once

#include <net/act_api.h>

namespace varnu {

enum {
    TCA_TACT_UNSPEC,
    TCA_TACT_PARMS = 1,  // struct tact_parms
    TCA_TACT_FILL = 2,   // u32: bytes of padding the dump writes (a large kind's dump)
    TCA_TACT_MAX = TCA_TACT_FILL
};

enum : u32 {
    TACT_MODE_PLAIN = 0,
    TACT_MODE_REDIRECT = 1,
    TACT_MODE_MIRROR = 2,
};

struct tact_parms {
    u32 index;
    s32 action;  // control code
    u32 mode;    // TACT_MODE_*
    s32 ifindex; // target of a redirect or mirror
};

constexpr u32 ACT_TYPE_TACT = 1000;

struct tcf_tact {
    tc_action common;
    u32 mode;
    net_device* dev;  // referenced while set
    u32 fill;
    u32 packets_sent;  // clones handed to the device
};

[[nodiscard]] int tact_register();
void tact_unregister();
extern tc_action_ops tact_ops;

}  // namespace varnu
