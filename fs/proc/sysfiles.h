// The system-wide /proc files: the show functions and iterators behind each entry, shared
// between the files that create the entries and the host tests that check the texts.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file_operations;
struct inode_operations;
struct seq_file;
struct seq_operations;

int cmdline_proc_show(seq_file* m, void* v);
extern const seq_operations consoles_seq_ops;
extern const seq_operations devices_seq_ops;
extern const seq_operations interrupts_seq_ops;
int loadavg_proc_show(seq_file* m, void* v);
int meminfo_proc_show(seq_file* m, void* v);
int stat_proc_show(seq_file* m, void* v);
extern const file_operations stat_proc_ops;
int uptime_proc_show(seq_file* m, void* v);
int version_proc_show(seq_file* m, void* v);
extern const seq_operations tty_drivers_seq_ops;
extern const file_operations proc_kmsg_file_ops;

// The tables of /proc/PID/net (the process directories build its inode with them).
extern const inode_operations proc_net_inode_ops;
extern const file_operations proc_net_file_ops;
// The tables of the per-process "ns" directory (fs/proc/namespaces.cpp).
extern const inode_operations proc_ns_dir_inode_ops;
extern const file_operations proc_ns_dir_file_ops;

}  // namespace varnu
