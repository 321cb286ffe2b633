// The POSIX message queues' records (ipc/mqueue.cpp, ipc/mqueue_fs.cpp): a queue's inode with
// its priority tree, the waiters that sleep on it, and the steps the two files share.
#pragma once

#include <uapi/varnu/mqueue.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/ipc.h>
#include <varnu/list.h>
#include <varnu/posix-timers.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct ipc_namespace;
struct sock;
struct skbuff;
struct pid;
struct superblock;
struct task_struct;
struct timespec64;
struct user_namespace;
struct user_record;
struct mount_public;

// One priority's messages, oldest first.
struct mq_prio_leaf {
    rb_node rb;
    list_head messages;
    int priority;
};

constexpr int MQ_SEND = 0;
constexpr int MQ_RECV = 1;

// A blocked sender or receiver, on its own stack.
struct mq_waiter {
    task_struct* task;
    list_head link;
    ipc_message* msg;  // the one to send, or the one handed over
    int state;
};
constexpr int WAITER_WAITING = 0;
constexpr int WAITER_READY = 1;

// One per mqueue inode (the cache "mqueue_inode_cache").
struct mq_queue_info {
    spinlock lock;  // guards everything below
    inode vfs_inode;
    wait_queue_head wait_q;
    rb_root tree;
    mq_prio_leaf* rightmost;
    mq_prio_leaf* spare_leaf;
    mq_attr_record attr;
    sigevent_record notification;
    pid* notify_owner;
    u32 notify_exec_id;
    user_namespace* notify_user_ns;
    user_record* user;
    sock* notify_sock;       // the netlink socket told with the cookie (SIGEV_THREAD)
    skbuff* notify_cookie;  // the cookie's buffer, charged to that socket
    list_head waiters[2];  // MQ_SEND, MQ_RECV
    unsigned long qsize;
};

inline mq_queue_info* MQ_I(inode* in) { return container_of(in, &mq_queue_info::vfs_inode); }

// A queue file's operations (mqueue.cpp), which every queue inode gets.
extern const file_operations mq_queue_file_ops;

// The tree: insertion takes the spare leaf or allocates without sleeping (-ENOMEM); the
// take returns the oldest message of the highest priority, or none.
[[nodiscard]] int mq_insert_message(ipc_message* msg, mq_queue_info* info);
[[nodiscard]] ipc_message* mq_take_message(mq_queue_info* info);
// Set once the take has warned of a count without messages, and of an empty leaf: each
// inconsistency is reported once per boot.
extern bool mq_warned_count_without_leaf;
extern bool mq_warned_empty_leaf;

[[nodiscard]] inode* mq_inode_create(superblock* sb, ipc_namespace* ns, u16 mode, const mq_attr_record* attr);
[[nodiscard]] int mq_create_queue(dentry* d, u16 mode, void* attr);
void mq_inode_evict(inode* in);
[[nodiscard]] mount_public* mq_mount_for_ns(ipc_namespace* ns);
[[nodiscard]] long mq_send_timed(int fd, const char __user* buf, size_t len, unsigned prio, const timespec64* ts);
[[nodiscard]] long mq_receive_timed(int fd, char __user* buf, size_t len, unsigned __user* prio, const timespec64* ts);

// /proc/sys/fs/mqueue (ipc/mq_sysctl.cpp); a failure is ignored.
void mq_sysctl_register();

}  // namespace varnu
