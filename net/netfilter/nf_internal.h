// What the netfilter core's files share among themselves and with their tests.
#pragma once

namespace varnu {

struct seq_operations;

// The iterator of /proc/net/netfilter/nf_log.
extern const seq_operations nf_log_seq_ops;

}  // namespace varnu
