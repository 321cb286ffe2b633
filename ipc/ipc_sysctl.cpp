// The IPC limits under /proc/sys/kernel. Every entry points at its field in the initial
// namespace; the handlers move that pointer to the same field of the caller's namespace, so
// a read or write acts on the namespace of whoever does it.
#include <stddef.h>

#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/printk.h>
#include <varnu/sysctl.h>

#include "util.h"

namespace varnu {

sysctl_table ipc_ns_sysctl_entry(const sysctl_table* table)
{
    sysctl_table copy = *table;
    auto* base = reinterpret_cast<char*>(&ipc_ns_initial);
    copy.data = reinterpret_cast<char*>(current_ipc_ns()) + (static_cast<char*>(table->data) - base);
    return copy;
}

namespace {

int ipc_ns_int(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    sysctl_table copy = ipc_ns_sysctl_entry(table);
    return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

int ipc_ns_uint(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    sysctl_table copy = ipc_ns_sysctl_entry(table);
    return proc_douintvec(&copy, write, buffer, lenp, ppos);
}

// Orphaned, unattached segments go whenever forced removal is found on.
int ipc_ns_rmid_forced(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int err = ipc_ns_int(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    ipc_namespace* ns = current_ipc_ns();
    if (ns->shm_rmid_forced)
        shm_reap_orphans(ns);
    return 0;
}

// Kept for old tools: accepts 0 and 1 and changes nothing.
int ipc_auto_msgmni(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    static bool told;
    if (write && !told) {
        told = true;
        pr_info("writing to auto_msgmni has no effect\n");
    }
    int dummy = 0;
    sysctl_table copy = *table;
    copy.data = &dummy;
    return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The four values of "sem" have no bounds of their own; a semmni outside its range is
// refused afterwards and only semmni gets its old value back.
int ipc_sem(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    sysctl_table copy = ipc_ns_sysctl_entry(table);
    int* ctls = static_cast<int*>(copy.data);
    int semmni = ctls[3];
    int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
    if (!err && (ctls[3] < 0 || ctls[3] > ipc_index_limit))
        err = -ERANGE;
    if (err)
        ctls[3] = semmni;
    return err;
}

int zero = 0;
int one = 1;
int int_max = 0x7fffffff;

#define IPC_FIELD(f) (&ipc_ns_initial.f)

sysctl_table ipc_kern_table[] = {
    {"shmmax", IPC_FIELD(shm_ctlmax), sizeof(unsigned), 0644, nullptr, ipc_ns_uint, nullptr, nullptr, nullptr},
    {"shmall", IPC_FIELD(shm_ctlall), sizeof(unsigned), 0644, nullptr, ipc_ns_uint, nullptr, nullptr, nullptr},
    {"shmmni", IPC_FIELD(shm_ctlmni), sizeof(int), 0644, nullptr, ipc_ns_int, nullptr, &zero, &ipc_index_limit},
    {"shm_rmid_forced", IPC_FIELD(shm_rmid_forced), sizeof(int), 0644, nullptr, ipc_ns_rmid_forced, nullptr,
     &zero, &one},
    {"msgmax", IPC_FIELD(msg_ctlmax), sizeof(int), 0644, nullptr, ipc_ns_int, nullptr, &zero, &int_max},
    {"msgmni", IPC_FIELD(msg_ctlmni), sizeof(int), 0644, nullptr, ipc_ns_int, nullptr, &zero, &ipc_index_limit},
    {"auto_msgmni", nullptr, sizeof(int), 0644, nullptr, ipc_auto_msgmni, nullptr, &zero, &one},
    {"msgmnb", IPC_FIELD(msg_ctlmnb), sizeof(int), 0644, nullptr, ipc_ns_int, nullptr, &zero, &int_max},
    {"sem", IPC_FIELD(sem_ctls), 4 * sizeof(int), 0644, nullptr, ipc_sem, nullptr, nullptr, nullptr},
    {},
};

#undef IPC_FIELD

sysctl_table ipc_root_table[] = {
    {"kernel", nullptr, 0, 0555, ipc_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

int ipc_sysctl_init()
{
    (void)register_sysctl_table(ipc_root_table);
    return 0;
}

}  // namespace varnu
