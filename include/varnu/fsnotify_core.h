// The file-notification core as its front ends see it: groups with their event queues, marks
// on inodes, mounts and superblocks, the connectors that list an object's marks, and the
// dispatch entry points. Directory notification, inotify and fanotify are clients of this
// header only.
//
// Lifetime rule: dispatch walks connectors and marks inside the read side of the SRCU domain
// fsnotify_mark_srcu and takes no sleeping lock, so marks and connectors are freed only by
// the reaper work items after a grace period of that domain.
//
// Lock order: a group's mark_mutex, then a mark's lock, then a connector's lock. A group's
// notification lock is a leaf.
#pragma once

#include <varnu/atomic.h>
#include <varnu/dcache.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/srcu.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct fasync_entry;
struct filp;
struct inode;
struct mem_cgroup;
struct mount;
struct path;
struct poll_table;
struct seq_file;
struct superblock;
struct ucounts;
struct user_record;

// ---- event bits (inotify and fanotify expose the same values) ----
constexpr u32 FSN_ACCESS = 0x1;
constexpr u32 FSN_MODIFY = 0x2;
constexpr u32 FSN_ATTRIB = 0x4;
constexpr u32 FSN_CLOSE_WRITE = 0x8;
constexpr u32 FSN_CLOSE_NOWRITE = 0x10;
constexpr u32 FSN_OPEN = 0x20;
constexpr u32 FSN_MOVED_FROM = 0x40;
constexpr u32 FSN_MOVED_TO = 0x80;
constexpr u32 FSN_CREATE = 0x100;
constexpr u32 FSN_DELETE = 0x200;
constexpr u32 FSN_DELETE_SELF = 0x400;
constexpr u32 FSN_MOVE_SELF = 0x800;
constexpr u32 FSN_OPEN_EXEC = 0x1000;
constexpr u32 FSN_UNMOUNT = 0x2000;
constexpr u32 FSN_Q_OVERFLOW = 0x4000;
constexpr u32 FSN_IGNORED = 0x8000;
constexpr u32 FSN_OPEN_PERM = 0x10000;
constexpr u32 FSN_ACCESS_PERM = 0x20000;
constexpr u32 FSN_OPEN_EXEC_PERM = 0x40000;
constexpr u32 FSN_EXCL_UNLINK = 0x04000000;
constexpr u32 FSN_ON_CHILD = 0x08000000;
constexpr u32 FSN_DN_RENAME = 0x10000000;
constexpr u32 FSN_DN_MULTISHOT = 0x20000000;
constexpr u32 FSN_ISDIR = 0x40000000;
constexpr u32 FSN_ONESHOT = 0x80000000;

constexpr u32 FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE;
constexpr u32 FSN_MOVE = FSN_MOVED_FROM | FSN_MOVED_TO;
// Every event a mark can ask for: 0x1 to 0x40000 and the rename of directory notification.
constexpr u32 FSN_ALL_EVENTS = 0x1007ffff;
constexpr u32 FSN_PERM_EVENTS = FSN_OPEN_PERM | FSN_ACCESS_PERM | FSN_OPEN_EXEC_PERM;
// The events a directory can receive on behalf of its children.
constexpr u32 FSN_CHILD_EVENTS = 0x7103f;

// ---- what comes with an event ----
enum notify_data_kind : int {
    NDATA_NONE = 0,
    NDATA_PATH = 1,   // data is a const path*
    NDATA_INODE = 2,  // data is an inode*
};

// ---- kinds of watched objects ----
enum notify_obj_kind : unsigned {
    NOBJ_INODE = 0,
    NOBJ_MOUNT = 1,
    NOBJ_SB = 2,
    NOBJ_DETACHED = 3,
};
constexpr unsigned NOBJ_COUNT = 3;
// Sets of kinds (notify_clear_group_marks, notify_iter_info::report_mask): one bit per kind.
constexpr unsigned NOBJ_BIT_INODE = 1u << NOBJ_INODE;
constexpr unsigned NOBJ_BIT_MOUNT = 1u << NOBJ_MOUNT;
constexpr unsigned NOBJ_BIT_SB = 1u << NOBJ_SB;
constexpr unsigned NOBJ_BIT_ALL = NOBJ_BIT_INODE | NOBJ_BIT_MOUNT | NOBJ_BIT_SB;

struct notify_group;
struct notify_event;
struct fsnotify_mark;
struct fsnotify_mark_connector;
struct notify_iter_info;

// The operations of one front end. Only handle_event is required.
struct notify_group_ops {
    // Runs inside the SRCU read side with no sleeping lock held. Returns 0 or, for a
    // permission event, a negative error that refuses the operation.
    int (*handle_event)(notify_group* group, inode* inode, u32 mask, const void* data,
                        int data_kind, const hashed_name* name, u32 cookie,
                        notify_iter_info* iter_info);
    void (*free_group_priv)(notify_group* group);
    // Called once when a mark stops being alive.
    void (*freeing_mark)(fsnotify_mark* mark, notify_group* group);
    void (*free_event)(notify_event* event);
    // Called by the reaper after a grace period; the mark memory is the front end's.
    void (*free_mark)(fsnotify_mark* mark);
};

// The start of every front end's event record.
struct notify_event {
    list_head list;  // in the group's queue; linked to itself while not queued
    varnu::inode* inode;  // no reference: after queueing only an identity for merging
};

inline void notify_init_event(notify_event* event, varnu::inode* inode)
{
    list_init(&event->list);
    event->inode = inode;
}

struct inotify_group_private_data {
    spinlock idr_lock;     // guards idr
    varnu::idr idr;              // watch descriptor -> mark (the map holds a mark reference)
    varnu::ucounts* ucounts;     // the owner's instance and watch counts
};

struct fanotify_group_private_data {
    list_head access_list;          // permission events waiting for an answer
    wait_queue_head access_waitq;   // "&group->fanotify_data.access_waitq"
    u32 flags;                      // the init flags
    u32 f_flags;                    // flags of the event files opened for the reader
    u32 max_marks;                  // the mark limit
    user_record* user;              // the owning user (referenced)
};

struct notify_group {
    const notify_group_ops* ops;
    refcount_t refcnt;                    // starts at 1
    spinlock notification_lock;           // guards the queue fields below
    list_head notification_list;          // notify_event::list, oldest first
    wait_queue_head notification_waitq;   // "&group->notification_waitq"
    u32 q_len;
    u32 max_events;                       // 0xffffffff after allocation
    u32 priority;                         // 0 ordinary; 1, 2 fanotify's content classes
    bool shutdown;                        // under notification_lock
    mutex mark_mutex;                     // "&group->mark_mutex"
    atomic_t num_marks;
    atomic_t user_waits;
    list_head marks_list;                 // fsnotify_mark::g_list, under mark_mutex
    fasync_entry* fsn_fa;                 // SIGIO to the reader's owner
    notify_event* overflow_event;         // owned by the group, never freed by queue code
    mem_cgroup* memcg;                    // charged for event allocations (referenced)
    union {
        void* private_data;
        inotify_group_private_data inotify_data;
        fanotify_group_private_data fanotify_data;
    };

    notify_group() = default;
    NONCOPYABLE(notify_group);
};

constexpr u32 NOTIFY_UNLIMITED_EVENTS = 0xffffffff;

// Mark flags.
constexpr u32 NMARK_IGNORED_SURV_MODIFY = 0x1;
constexpr u32 NMARK_ALIVE = 0x2;
constexpr u32 NMARK_ATTACHED = 0x4;

// Front ends embed this at the start of their own mark record.
struct fsnotify_mark {
    u32 mask;                           // under lock
    refcount_t refcnt;
    notify_group* group;                // referenced
    list_head g_list;                   // group's marks_list, or the destroy list
    hlist_link obj_list;                // in the connector's list (RCU-safe)
    fsnotify_mark_connector* connector; // null until attached and after detaching
    u32 ignored_mask;                   // under lock
    u32 flags;                          // NMARK_*, under lock
    spinlock lock;

    fsnotify_mark() = default;
    NONCOPYABLE(fsnotify_mark);
};

// Connector flags.
constexpr u16 NCONN_HAS_FSID = 0x1;

struct notify_fsid {
    u32 val[2];
};

// The per-object list of marks, ordered by notify_group_order.
struct fsnotify_mark_connector {
    spinlock lock;
    u16 type;                           // notify_obj_kind
    u16 flags;                          // NCONN_*
    notify_fsid fsid;                   // valid with NCONN_HAS_FSID
    union {
        void** obj;                     // the object's connector field
        fsnotify_mark_connector* destroy_next;  // on conn_destroy_list once detached
    };
    hlist_head list;                    // fsnotify_mark::obj_list

    fsnotify_mark_connector() = default;
    NONCOPYABLE(fsnotify_mark_connector);
};

// The state of one dispatch (on the stack of fsnotify).
struct notify_iter_info {
    fsnotify_mark* marks[NOBJ_COUNT];   // current mark of each object kind
    unsigned report_mask;               // kinds whose current mark goes to this group
    int srcu_idx;
};

// The marks being reported to the handler; null for kinds not reported.
inline fsnotify_mark* notify_iter_mark(notify_iter_info* it, unsigned kind)
{
    return (it && (it->report_mask & (1u << kind))) ? it->marks[kind] : nullptr;
}
inline fsnotify_mark* notify_iter_inode_mark(notify_iter_info* it) { return notify_iter_mark(it, NOBJ_INODE); }
inline fsnotify_mark* notify_iter_mount_mark(notify_iter_info* it) { return notify_iter_mark(it, NOBJ_MOUNT); }
inline fsnotify_mark* notify_iter_sb_mark(notify_iter_info* it) { return notify_iter_mark(it, NOBJ_SB); }

extern srcu_struct fsnotify_mark_srcu;

// ---- dispatch (fs/notify/fsnotify.cpp) ----
// 0, or the first error a handler gave for a permission event.
int fsnotify(inode* to_tell, u32 mask, const void* data, int data_kind, const hashed_name* name,
             u32 cookie);
int __fsnotify_parent(const path* path, dentry* d, u32 mask);
void notify_sb_delete(superblock* sb);
u32 fsnotify_get_cookie();
void notify_update_child_flags_dir(inode* dir);
// The inode an event's data refers to, or null.
inode* notify_data_inode(const void* data, int data_kind);
const path* notify_data_path(const void* data, int data_kind);
// Start-up: the SRCU domain, the connector cache and the reaper; panics on failure.
void fsnotify_init();

// ---- groups (fs/notify/group.cpp) ----
// A new group, or ERR_PTR(-ENOMEM).
[[nodiscard]] notify_group* fsnotify_alloc_group(const notify_group_ops* ops);
void notify_group_get(notify_group* group);
void fsnotify_put_group(notify_group* group);
void notify_group_destroy(notify_group* group);
// 0 or -EIO.
[[nodiscard]] int notify_group_fasync(int fd, filp* file, int on);

// ---- the queue (fs/notify/notification.cpp) ----
enum notify_queue_result : int {
    NOTIFY_QUEUED = 0,
    NOTIFY_MERGED = 1,    // the merge function's result: the caller frees the event
    NOTIFY_DROPPED = 2,   // shut down or full: the caller frees the event
};
// Called with the queue (the group's notification_list) and the new event; a non-zero
// result is returned unchanged and the event is not queued.
using notify_merge_fn = int (*)(list_head* list, notify_event* event);
// Takes the notification lock itself.
int notify_queue_event(notify_group* group, notify_event* event, notify_merge_fn merge);
// The following need the group's notification lock held.
bool notify_queue_empty(notify_group* group);
notify_event* notify_peek_first(notify_group* group);
notify_event* notify_dequeue_first(notify_group* group);
// Takes the lock itself; frees every queued event.
void notify_flush_queue(notify_group* group);
void notify_free_event(notify_group* group, notify_event* event);
// The read of a notification file: takes the oldest record while its user form (size) fits
// in count — one that does not fit as the first gives -EINVAL — copies it out (copy: its
// size, 0 when it was dropped without writing, or an error) and frees it; sleeps while
// nothing was read, unless the file is non-blocking or a signal is pending. The bytes read,
// or the error when nothing was.
using notify_size_fn = size_t (*)(notify_group* group, notify_event* event);
using notify_copy_fn = ssize_t (*)(notify_group* group, notify_event* event, char __user* buf);
ssize_t notify_read_records(filp* file, char __user* buf, size_t count, notify_size_fn size,
                            notify_copy_fn copy);
// The poll of a notification file: readable while its group's queue holds a record.
unsigned notify_file_poll(filp* file, poll_table* wait);

// ---- marks (fs/notify/mark.cpp) ----
// Dispatch's order of groups: negative when a comes first, 0 for the same group.
int notify_group_order(const notify_group* a, const notify_group* b);
void fsnotify_init_mark(fsnotify_mark* mark, notify_group* group);
void fsnotify_get_mark(fsnotify_mark* mark);
void fsnotify_put_mark(fsnotify_mark* mark);
// Needs the group's mark_mutex.
[[nodiscard]] int fsnotify_attach_mark(fsnotify_mark* mark, void** connp, unsigned kind,
                                       bool allow_dups, const notify_fsid* fsid);
[[nodiscard]] int fsnotify_add_mark(fsnotify_mark* mark, void** connp, unsigned kind,
                                    bool allow_dups, const notify_fsid* fsid);
[[nodiscard]] fsnotify_mark* fsnotify_find_mark(void** connp, notify_group* group);
void fsnotify_destroy_mark(fsnotify_mark* mark, notify_group* group);
void notify_mark_detach(fsnotify_mark* mark);
void notify_mark_free(fsnotify_mark* mark);
void fsnotify_wait_marks_destroyed();
void notify_clear_group_marks(notify_group* group, unsigned kinds);
void notify_recalc_mask(fsnotify_mark_connector* conn);
u32 notify_conn_mask(fsnotify_mark_connector* conn);
// Present for handlers that would sleep outside SRCU; nothing here calls them.
bool notify_pin_marks_for_wait(notify_iter_info* iter_info);
void notify_unpin_marks_for_wait(notify_iter_info* iter_info);
void __fsnotify_inode_delete(inode* inode);
void notify_mount_delete(mount* mnt);
// Destroys every mark of the object behind connp.
void notify_destroy_object_marks(void** connp);

// The connectors attached to an object, of any kind: while none is, no event can reach anyone,
// and a read's or a write's test for its file event ends at this one word.
extern atomic_t notify_connectors_attached;

// The connector fields of the three kinds of object.
void** notify_inode_connp(inode* inode);
void** notify_mount_connp(mount* mnt);
void** notify_sb_connp(superblock* sb);

inline int fsnotify_add_inode_mark(fsnotify_mark* mark, inode* inode, bool allow_dups)
{
    return fsnotify_add_mark(mark, notify_inode_connp(inode), NOBJ_INODE, allow_dups, nullptr);
}
inline int fsnotify_attach_inode_mark(fsnotify_mark* mark, inode* inode, bool allow_dups)
{
    return fsnotify_attach_mark(mark, notify_inode_connp(inode), NOBJ_INODE, allow_dups, nullptr);
}
inline fsnotify_mark* fsnotify_find_inode_mark(inode* inode, notify_group* group)
{
    return fsnotify_find_mark(notify_inode_connp(inode), group);
}

// ---- per-descriptor information (fs/notify/fsnotify.cpp) ----
void notify_show_fdinfo(seq_file* m, filp* file, void (*show)(seq_file* m, fsnotify_mark* mark));
void notify_show_fhandle(seq_file* m, inode* inode);

}  // namespace varnu
