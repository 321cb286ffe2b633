// The POSIX queue limits under /proc/sys/fs/mqueue, each acting on the caller's namespace.
#include <varnu/ipc_namespace.h>
#include <varnu/sysctl.h>

#include "mqueue.h"
#include "util.h"

namespace varnu {

namespace {

// Works on a stack copy whose data pointer has been moved into the caller's namespace, so the
// shared table entry stays unchanged.
int mq_ns_int(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    sysctl_table copy = ipc_ns_sysctl_entry(table);
    return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The bounds are inclusive and the table keeps their addresses, so they need static storage: a
// msg_max of 65536 is accepted, 65537 refused.
int msg_min = 1;
int msg_max = 65536;
int msgsize_min = 128;
int msgsize_max = 16777216;

#define MQ_FIELD(f) (&ipc_ns_initial.f)

// The data pointers must lie inside ipc_ns_initial, because the handler subtracts that base to get
// the field's offset. queues_max has null bounds, so no range is enforced. The empty last entry
// ends the table.
sysctl_table mq_table[] = {
    {"queues_max", MQ_FIELD(mq_queues_max), sizeof(int), 0644, nullptr, mq_ns_int, nullptr, nullptr, nullptr},
    {"msg_max", MQ_FIELD(mq_msg_max), sizeof(int), 0644, nullptr, mq_ns_int, nullptr, &msg_min, &msg_max},
    {"msgsize_max", MQ_FIELD(mq_msgsize_max), sizeof(int), 0644, nullptr, mq_ns_int, nullptr, &msgsize_min,
     &msgsize_max},
    {"msg_default", MQ_FIELD(mq_msg_default), sizeof(int), 0644, nullptr, mq_ns_int, nullptr, &msg_min, &msg_max},
    {"msgsize_default", MQ_FIELD(mq_msgsize_default), sizeof(int), 0644, nullptr, mq_ns_int, nullptr,
     &msgsize_min, &msgsize_max},
    {},
};

#undef MQ_FIELD

sysctl_table mq_dir_table[] = {
    {"mqueue", nullptr, 0, 0555, mq_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

sysctl_table mq_root_table[] = {
    {"fs", nullptr, 0, 0555, mq_dir_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

void mq_sysctl_register() { (void)register_sysctl_table(mq_root_table); }

}  // namespace varnu
