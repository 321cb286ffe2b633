// IPv4 policy rules and the IPv4 side of the FIB notifier chain (net/ipv4/fib_rules4.cpp).
// The lookup through the rules and the per-namespace set-up are declared with the forwarding
// table in net/ip_fib.h; these are the rest.
#pragma once

#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <varnu/types.h>

namespace varnu {

struct fib_notifier_info;
struct nla_policy_entry;
struct fib_rule;
struct net_namespace;
struct notifier_block;

// The IPv4 rule attributes' policy: exact sizes for the addresses, the class id and the
// tunnel id.
extern const nla_policy_entry* const fib4_rule_policy;  // RULEA_MAX + 1 entries

// True for a rule that matches every packet and sends it to the local, main or default table.
bool fib4_rule_default(const fib_rule* rule);
// Replays the IPv4 rules to one listener; the rules' change sequence.
int fib4_rules_dump(net_namespace* net, notifier_block* nb);
unsigned fib4_rules_seq_read(net_namespace* net);
// One listener told of an IPv4 event (the chain itself: fib4_notify_chain).
int fib4_notify_one(notifier_block* nb, unsigned long event, fib_notifier_info* info);

}  // namespace varnu
