// "testmark": a test-only classifier kind that matches packets by their mark. Each filter of an
// instance matches when (mark & mask) == value and its extended-match tree (if any) is true,
// and then answers with its control code (after running its action list, when it has one), its
// class id in the result; a filter with a goto target answers a goto to that chain. Registered
// by the host tests and the test image only.
#pragma once

#include <net/pkt_cls.h>

namespace varnu {

// Attributes inside TCA_OPTIONS.
enum {
    TCA_TESTMARK_UNSPEC,
    TCA_TESTMARK_MARK = 1,     // u32 value
    TCA_TESTMARK_MASK = 2,     // u32, all ones when absent
    TCA_TESTMARK_CLASSID = 3,  // u32
    TCA_TESTMARK_RESULT = 4,   // u32: the control code on a match (TC_ACT_OK when absent)
    TCA_TESTMARK_ACT = 5,      // nested action list (the filter's extensions)
    TCA_TESTMARK_GOTO = 6,     // u32 chain index: a match goes on in that chain
    TCA_TESTMARK_PAD = 7,      // u32: zero bytes the dump adds (large dumps for message tests)
    TCA_TESTMARK_EMATCHES = 8, // nested extended-match tree: a filter matches only when it is true
    TCA_TESTMARK_MAX = TCA_TESTMARK_EMATCHES
};

extern tcf_proto_ops testmark_ops;
[[nodiscard]] int testmark_register();
void testmark_unregister();

}  // namespace varnu
