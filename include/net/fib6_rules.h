// IPv6 policy rules on the family-independent rule engine (net/core/fib_rules.cpp): the IPv6
// rule record and the lookup through the rules (net/ipv6/fib6_rules.cpp). The per-namespace
// start and exit, and the test for the two default rules, are declared with the tables in
// net/ip6_fib.h.
#pragma once

#include <net/fib_rules.h>
#include <net/ip6_fib.h>
#include <varnu/types.h>

namespace varnu {

// The generic rule, then the IPv6 selectors.
struct fib6_policy_rule {
    fib_rule common;
    rt6key src;  // a length of 0: any
    rt6key dst;
    u8 tclass;
};

// Rule flag: the rule's source prefix is tested against the source the lookup chooses when the
// flow has none.
constexpr u32 FIB6_RULE_FIND_SADDR = 0x10000;
// The rtnetlink multicast group of IPv6 rule changes.
constexpr int FIB6_RULES_GROUP = 19;

}  // namespace varnu
