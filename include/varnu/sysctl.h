// Sysctl tables: the entries behind /proc/sys, their registration tree and the value handlers.
//
// A subsystem registers an array of `sysctl_table` entries (ended by an entry without a name)
// under a path of directory names. The tree of registered tables is fs/proc/proc_sysctl.cpp
// and its files fs/proc/proc_sysctl_files.cpp; the generic handlers that convert between a
// variable and its text are kernel/sysctl.cpp, the base tables kernel/sysctl_tables.cpp.
//
// Locking: `sysctl_tree_lock` guards every header's used, count, nreg and unregistering
// fields and all directory trees. Handlers run without it, kept alive by the header's used
// count, which unregistration waits to drain.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>

namespace varnu {

struct sysctl_table;
struct sysctl_header;
struct sysctl_root;
struct sysctl_set;
struct sysctl_dir;
struct completion;
struct inode;
struct superblock;

// Pollers of one sysctl file: woken with the event count raised when the value changes.
struct sysctl_poll {
    atomic_t event;
    wait_queue_head wait;
};

// (entry, write flag, user buffer, length in/out, position in/out) -> 0 or a negative error.
using sysctl_handler = int (*)(const sysctl_table* table, int write, void __user* buffer,
                               size_t* lenp, s64* ppos);

struct sysctl_table {
    const char* procname;
    void* data;
    int maxlen;
    // Only read and write bits (0666) in registered tables; internally made directories and
    // links carry their type bits.
    unsigned short mode;
    sysctl_table* child;  // a nested table: only in tables given to the path registration
    sysctl_handler proc_handler;
    sysctl_poll* poll;
    void* extra1;
    void* extra2;
};

// One component of a registration path; an array of them ends with an absent name.
struct sysctl_path {
    const char* procname;
};

// An entry's place in its parent directory's tree. The entry a node stands for is the table
// entry with the node's index.
struct sysctl_node {
    rb_node node;
    sysctl_header* header;
};

// One registered leaf table (or a directory: sysctl_dir begins with one).
struct sysctl_header {
    union {
        struct {
            sysctl_table* table;
            int used;   // operations using the table now
            int count;  // 1 for the registration + 1 per live inode
            int nreg;   // 1 for the table + 1 per child header, link or walk step holding it
        };
        rcu_head rcu;  // once the header is being freed
    };
    completion* unregistering;  // non-null once unregistration started
    sysctl_table* ctl_table_arg;
    sysctl_root* root;
    sysctl_set* set;
    sysctl_dir* parent;
    sysctl_node* node;
    hlist_head inodes;  // proc inodes built from this table (their sysctl inode link)
};

struct sysctl_dir {
    sysctl_header header;  // first: a directory is also a header
    rb_root root;
};

struct sysctl_set {
    // Non-zero when the set is visible to the current task; absent means always.
    int (*is_seen)(sysctl_set* set);
    sysctl_dir dir;
};

struct sysctl_root {
    sysctl_set default_set;
    sysctl_set* (*lookup)(sysctl_root* root);
    void (*set_ownership)(sysctl_header* head, sysctl_table* table, kuid_t* uid, kgid_t* gid);
    int (*permissions)(sysctl_header* head, sysctl_table* table);
};

extern sysctl_root sysctl_global_root;
// Registering this empty table at a path makes that directory permanently empty.
extern sysctl_table sysctl_empty_dir_marker[1];
extern spinlock_t sysctl_tree_lock;

// ---- registration ----

// A flat table at a "/"-separated path of the global default set. Null on failure.
[[nodiscard]] sysctl_header* register_sysctl(const char* path, sysctl_table* table);
// A possibly nested table under the path array (null-name ended). Null on failure.
[[nodiscard]] sysctl_header* register_sysctl_paths(const sysctl_path* path, sysctl_table* table);
// register_sysctl_paths with an empty path. Callers that never unregister may drop the
// header; it stays valid for as long as the table is registered.
sysctl_header* register_sysctl_table(sysctl_table* table);
// Undoes either registration; nothing for null. May sleep (waits for running handlers).
void unregister_sysctl_table(sysctl_header* header);
[[nodiscard]] sysctl_header* register_sysctl_table_in_set(sysctl_set* set, const char* path,
                                                          sysctl_table* table);
[[nodiscard]] sysctl_header* register_sysctl_paths_in_set(sysctl_set* set, const sysctl_path* path,
                                                          sysctl_table* table);
void init_sysctl_set(sysctl_set* set, sysctl_root* root, int (*is_seen)(sysctl_set* set));
void retire_sysctl_set_checked(sysctl_set* set);

// Raises the record's event counter and wakes its interruptible sleepers; nothing for null.
void notify_sysctl_pollers(sysctl_poll* poll);

// Registers the base tables ("kernel", "vm", "fs", "debug", "dev"); called by the /proc/sys
// start-up once.
void sysctl_init_bases();

// ---- the tree as the /proc/sys files use it (fs/proc/proc_sysctl.cpp) ----

// Compares names as the directory trees order them: bytes over the shorter length, then the
// shorter name first.
[[nodiscard]] int sysctl_name_compare(const char* name1, size_t len1, const char* name2, size_t len2);
// The entry `name` in `dir` with its header in *phead, or null. sysctl_tree_lock held.
sysctl_table* sysctl_find_entry(sysctl_header** phead, sysctl_dir* dir, const char* name, size_t namelen);
// Marks the header in use: -ENOENT once it is being unregistered. Takes sysctl_tree_lock.
[[nodiscard]] int sysctl_header_use(sysctl_header* head);
void sysctl_header_unuse(sysctl_header* head);
// True once unregistration of the header has begun. sysctl_tree_lock held.
[[nodiscard]] bool sysctl_header_unregistering(const sysctl_header* head);
// For a link entry (mode type link) of `*phead`, which is in use: the header and entry it
// stands for in the current task's set, in use instead. 0 or -ENOENT.
[[nodiscard]] int sysctl_link_resolve(sysctl_header** phead, sysctl_table** pentry);
// The entries of `dir` in name order, skipping those going away: the first, then the one after
// `entry`. Each returned entry's header (*phead) is in use; the next call releases it, and a
// caller that stops early releases it with sysctl_header_unuse. Null at the end.
sysctl_table* sysctl_first_entry(sysctl_dir* dir, sysctl_header** phead);
sysctl_table* sysctl_next_entry(sysctl_header** phead, sysctl_table* entry);
// Whether the current task may do `op` (read 4, write 2, execute 1) to the entry: 0 or -EACCES.
// The mode is the root's permissions callback or the entry's; user 0 checks the owner bits,
// group 0 the group bits, everyone else the other bits.
[[nodiscard]] int sysctl_check_perm(sysctl_header* head, sysctl_table* table, int op);
// Called by proc inode eviction for an inode built from a sysctl table.
void proc_sys_evict_inode(inode* ino, sysctl_header* head);
// Creates /proc/sys and registers the base tables (proc start-up).
void proc_sys_init();

// ---- value handlers ----

// 1 strict, 0 warn, -1 legacy: how writes at a non-zero file position behave.
extern int sysctl_writes_strict;

// The string and a newline; writes in strict mode store from the position.
[[nodiscard]] int proc_dostring(const sysctl_table* table, int write, void __user* buffer,
                                size_t* lenp, s64* ppos);
// maxlen / 4 ints: decimal numbers separated by tabs, a newline after the last.
[[nodiscard]] int proc_dointvec(const sysctl_table* table, int write, void __user* buffer,
                                size_t* lenp, s64* ppos);
// The same, each value bounded by *extra1 .. *extra2 (either absent): -EINVAL outside.
[[nodiscard]] int proc_dointvec_minmax(const sysctl_table* table, int write, void __user* buffer,
                                       size_t* lenp, s64* ppos);
// Exactly one unsigned int; bounds violations of the minmax form give -ERANGE.
[[nodiscard]] int proc_douintvec(const sysctl_table* table, int write, void __user* buffer,
                                 size_t* lenp, s64* ppos);
[[nodiscard]] int proc_douintvec_minmax(const sysctl_table* table, int write, void __user* buffer,
                                        size_t* lenp, s64* ppos);
// Ints holding jiffies, shown as seconds / clock ticks of 1/100 s / milliseconds.
[[nodiscard]] int proc_dointvec_jiffies(const sysctl_table* table, int write, void __user* buffer,
                                        size_t* lenp, s64* ppos);
[[nodiscard]] int proc_dointvec_userhz_jiffies(const sysctl_table* table, int write,
                                               void __user* buffer, size_t* lenp, s64* ppos);
[[nodiscard]] int proc_dointvec_ms_jiffies(const sysctl_table* table, int write, void __user* buffer,
                                           size_t* lenp, s64* ppos);
// Unsigned longs bounded per element by the arrays extra1 / extra2 point to.
[[nodiscard]] int proc_doulongvec_minmax(const sysctl_table* table, int write, void __user* buffer,
                                         size_t* lenp, s64* ppos);
// Unsigned longs holding jiffies, shown as milliseconds.
[[nodiscard]] int proc_doulongvec_ms_jiffies_minmax(const sysctl_table* table, int write,
                                                    void __user* buffer, size_t* lenp, s64* ppos);
// A bitmap of maxlen bits reached through the pointer stored at data: "a-b,c" ranges.
[[nodiscard]] int proc_do_large_bitmap(const sysctl_table* table, int write, void __user* buffer,
                                       size_t* lenp, s64* ppos);

// Handlers of the base tables.
[[nodiscard]] int sysctl_int_minmax_admin(const sysctl_table* table, int write, void __user* buffer,
                                          size_t* lenp, s64* ppos);
[[nodiscard]] int sysctl_taint_handler(const sysctl_table* table, int write, void __user* buffer,
                                       size_t* lenp, s64* ppos);
// "kernel.core_pattern" and "fs.suid_dumpable": the plain handler, then a warning when the
// pair lets privileged programs dump where their directory says.
[[nodiscard]] int sysctl_string_coredump(const sysctl_table* table, int write, void __user* buffer,
                                         size_t* lenp, s64* ppos);
[[nodiscard]] int sysctl_int_minmax_coredump(const sysctl_table* table, int write, void __user* buffer,
                                             size_t* lenp, s64* ppos);
[[nodiscard]] int sysctl_static_key_handler(const sysctl_table* table, int write,
                                            void __user* buffer, size_t* lenp, s64* ppos);
[[nodiscard]] int proc_bpf_unpriv(const sysctl_table* table, int write, void __user* buffer,
                                  size_t* lenp, s64* ppos);

}  // namespace varnu
