// "nftest": test-only netfilter hooks that user space places and reads through a socket-option
// range of IPv4 sockets, and a logger "nftestlog" that counts what hooks log through it. A hook
// sits in the caller's namespace at an IPv4 hook point and priority, counts the IPv4 packets of
// one protocol it sees, answers a fixed verdict for them and, when asked, logs each through the
// namespace's bound logger. The logger is registered with the first hook placed. Registered by
// the test image only; the layouts below are shared with the shell's test programs (usr/tests).
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr int NFTEST_SO_HOOK = 0x4e54;    // set: nftest_hook_req
constexpr int NFTEST_SO_COUNTS = 0x4e54;  // get: nftest_counts
constexpr u32 NFTEST_SLOTS = 4;
constexpr u32 NFTEST_REMOVE = 0xffffffffu;  // hooknum: take the slot's hook away

struct nftest_hook_req {
    u32 slot;      // below NFTEST_SLOTS; placing a hook in a used slot replaces its hook
    u32 hooknum;   // an IPv4 hook number, or NFTEST_REMOVE
    s32 priority;  // lower runs first
    u32 verdict;   // NF_ACCEPT or NF_DROP, for the packets it counts
    u32 protocol;  // the IPv4 protocol counted (others pass untouched)
    u32 log;       // non-zero: each counted packet is logged, prefix "nftest SLOT: "
};

struct nftest_counts {
    u32 seen[NFTEST_SLOTS];  // packets counted per slot since its hook was placed
    u32 logged;              // lines the logger "nftestlog" received since start-up
};

[[nodiscard]] int nftest_register();

}  // namespace varnu
