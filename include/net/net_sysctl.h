// The network sysctl tree: "net" under /proc/sys, one set of entries per network namespace,
// each reader seeing the set of its own task's namespace.
#pragma once

namespace varnu {

struct net_namespace;
struct sysctl_header;
struct sysctl_table;

// Registers "net" and the per-namespace sets: 0 or -ENOMEM.
[[nodiscard]] int net_sysctl_start_up();
// Registers `table` (ended by an entry without a name) at `path` in the namespace's set: the
// header, or null. The table stays the caller's.
[[nodiscard]] sysctl_header* register_net_sysctl(net_namespace* n, const char* path, sysctl_table* table);
void unregister_net_sysctl_table(sysctl_header* header);

// "net/core/devconf_inherit_init_net": 1 makes a new namespace start with the initial
// namespace's current per-device defaults.
extern int sysctl_devconf_inherit_init_net;

// "net/core": the core's settings (initial namespace) and the per-namespace template.
extern sysctl_table net_core_table[];
extern sysctl_table netns_core_table[];
// Registers both; an initcall.
int sysctl_core_start();

}  // namespace varnu
