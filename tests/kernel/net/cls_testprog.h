// "testprog": a test-only classifier kind whose filters each run one traffic-control program
// (type 3), given by its descriptor in the options. The program's answer is the filter's
// verdict: 0 puts the packet in the filter's class, 2 drops it, 4, 5 and 8 consume it, and 7
// carries out the redirect the program's helper recorded (on a clone: the discipline frees
// what a filter took). Any other answer lets the next filter decide. Registered by the test
// image only.
#pragma once

#include <net/pkt_cls.h>

namespace varnu {

struct bpf_prog;

// Attributes inside TCA_OPTIONS.
enum {
    TCA_TESTPROG_UNSPEC,
    TCA_TESTPROG_FD = 1,       // u32 program descriptor (requests only)
    TCA_TESTPROG_CLASSID = 2,  // u32
    TCA_TESTPROG_ID = 3,       // u32 program id (dumps only)
    TCA_TESTPROG_MAX = TCA_TESTPROG_ID
};

extern tcf_proto_ops testprog_ops;
[[nodiscard]] int testprog_register();
void testprog_unregister();

// The classify step of one program on one packet, as the kind maps it (exposed for tests).
[[nodiscard]] int testprog_verdict(skbuff* skb, const bpf_prog* prog);

}  // namespace varnu
