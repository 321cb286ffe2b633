// The random devices' operations, shared by random_dev.cpp, the memory-device table and
// the tests.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct poll_table;
struct sysctl_table;

ssize_t urandom_read(filp* file, char __user* buf, size_t nbytes, s64* pos);
unsigned random_poll(filp* file, poll_table* wait);
long random_ioctl(filp* file, unsigned cmd, unsigned long arg);
// boot_id (fixed after the first read) and uuid (new on every read), as "%pU" text.
int proc_do_uuid(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos);
// The entries of /proc/sys/kernel/random (a terminated table).
extern sysctl_table random_sysctl_table[];

}  // namespace varnu
