// The system-wide /proc files: the show functions and iterators behind each entry, shared
// between the files that create the entries and the host tests that check the texts.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file_operations;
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

}  // namespace varnu
