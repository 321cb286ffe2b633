// Forwarding-table and policy-rule changes for listeners (offloading drivers), with a replay of
// the current state when a listener registers that is repeated until nothing changed under it.
#pragma once

#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_namespace;
struct nl_ext_ack;
struct notifier_block;

struct fib_notifier_info {
    net_namespace* netns;
    s32 family;
    nl_ext_ack* error_report;
};

enum fib_event_type : unsigned long {
    FIB_EVENT_ENTRY_REPLACE = 0,
    FIB_EVENT_ENTRY_APPEND = 1,
    FIB_EVENT_ENTRY_ADD = 2,
    FIB_EVENT_ENTRY_DEL = 3,
    FIB_EVENT_RULE_ADD = 4,
    FIB_EVENT_RULE_DEL = 5,
    FIB_EVENT_NH_ADD = 6,
    FIB_EVENT_NH_DEL = 7,
    FIB_EVENT_VIF_ADD = 8,
    FIB_EVENT_VIF_DEL = 9,
};

// One per family and namespace, copied from the family's template.
struct fib_notifier_ops {
    s32 family;
    list_head link;
    unsigned (*fib_seq_read)(net_namespace* n);
    int (*fib_dump)(net_namespace* n, notifier_block* nb);
    module* owner;
    rcu_head rcu;
};

// 0, a family's dump error, or -EBUSY when the tables changed during five replays in a row
// (`cb`, when given, is called after each failed one).
int register_fib_notifier(notifier_block* nb, void (*cb)(notifier_block* nb));
int unregister_fib_notifier(notifier_block* nb);
int call_fib_notifier(notifier_block* nb, net_namespace* n, unsigned long event, fib_notifier_info* info);
int call_fib_notifiers(net_namespace* n, unsigned long event, fib_notifier_info* info);

// The namespace's copy of `tmpl`, or -ENOMEM / -EEXIST as an error pointer.
fib_notifier_ops* fib_notifier_ops_register(const fib_notifier_ops* tmpl, net_namespace* n);
void fib_notifier_ops_unregister(fib_notifier_ops* ops);

// Start-up: the per-namespace lists.
int fib_notifier_start();

}  // namespace varnu
