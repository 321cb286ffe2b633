// Programs attached to control groups (kernel/bpf/cgroup.cpp): the per-group state with its
// attached lists and effective arrays, attach/detach/query under the cgroup mutex, the
// run functions the socket layer, the device and sysctl code and socket options call, and
// the socket's record of the group that created it.
//
// Hooks elsewhere test cgroup_bpf_enabled() first, so that they cost one test while no
// program is attached to any group.
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/percpu-refcount.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct cgroup;
struct sock;
struct skbuff;
struct sockaddr;
struct sysctl_header;
struct sysctl_table;

// Attach types are the system call's (CG_ATTACH_* in the user ABI header); every per-type
// table has a slot for each, cgroup type or not.
constexpr u32 ATTACH_TYPE_COUNT = BPF_ATTACH_TYPE_COUNT;
static_assert(ATTACH_TYPE_COUNT == 23);

// Attach flags: descendants may replace the program; several programs, and descendants'
// programs run in addition. Both together are invalid; 0 means one program, final.
constexpr u32 CG_ATTACH_F_OVERRIDE = BPF_ATTACH_ALLOW_OVERRIDE;
constexpr u32 CG_ATTACH_F_MULTI = BPF_ATTACH_ALLOW_MULTI;
// Query flag: report the effective array instead of the attached list.
constexpr u32 CG_QUERY_F_EFFECTIVE = BPF_QUERY_EFFECTIVE;

// Programs per group and attach type in multi mode.
constexpr u32 CG_BPF_MAX_PROGS = 64;

// One program attached directly to a group.
struct cgroup_prog_entry {
    list_head node;
    bpf_prog* prog;           // one reference; null while the entry is being removed
    void* storage[2];         // shared and per-CPU storage elements, or null
};

// The BPF state inside every group.
struct cgroup_bpf {
    bpf_prog_run_array* effective[ATTACH_TYPE_COUNT];  // RCU; never null once set up
    list_head progs[ATTACH_TYPE_COUNT];                // cgroup_prog_entry, attach order
    u32 flags[ATTACH_TYPE_COUNT];                      // flags of the last attach; 0 when empty
    bpf_prog_run_array* inactive;                      // scratch while a subtree is recomputed
    percpu_ref refcnt;                                 // one per descendant on each ancestor
    work_item release_work;
};

// The number of programs attached to all groups together.
extern static_key cgroup_bpf_enabled_key;
inline bool cgroup_bpf_enabled() { return static_key_count(&cgroup_bpf_enabled_key) > 0; }

// ---- the cgroup core's calls ----

// At creation (the root's at hierarchy set-up), before the group is visible: 0 or -ENOMEM.
[[nodiscard]] int cgroup_bpf_init_inherited(cgroup* cgrp);
// When the group is being removed: the release work runs once the last user is gone.
void cgroup_bpf_go_offline(cgroup* cgrp);

// ---- attach, detach, query ----

// With cgroup_mutex held. On success the group keeps the caller's program reference.
[[nodiscard]] int cgroup_bpf_attach_prog(cgroup* cgrp, bpf_prog* prog, u32 type, u32 flags);
// `prog` may be null (none and override mode detach whatever is attached).
[[nodiscard]] int cgroup_bpf_detach_prog(cgroup* cgrp, bpf_prog* prog, u32 type);
[[nodiscard]] int cgroup_bpf_query_progs(cgroup* cgrp, const ::bpf_attr* attr, ::bpf_attr __user* uattr);

// The same, taking cgroup_mutex around the call.
[[nodiscard]] int cgroup_bpf_attach(cgroup* cgrp, bpf_prog* prog, u32 type, u32 flags);
[[nodiscard]] int cgroup_bpf_detach(cgroup* cgrp, bpf_prog* prog, u32 type);
[[nodiscard]] int cgroup_bpf_query(cgroup* cgrp, const ::bpf_attr* attr, ::bpf_attr __user* uattr);

// The system call's entries: the group is the attribute's target descriptor.
[[nodiscard]] int cgroup_bpf_attach_by_fd(const ::bpf_attr* attr, u32 prog_type, bpf_prog* prog);
[[nodiscard]] int cgroup_bpf_detach_by_fd(const ::bpf_attr* attr, u32 prog_type);
[[nodiscard]] int cgroup_bpf_query_by_fd(const ::bpf_attr* attr, ::bpf_attr __user* uattr);

// ---- running the effective array ----

// The effective array of a group for an attach type (under RCU).
[[nodiscard]] bpf_prog_run_array* cgroup_bpf_effective(cgroup* cgrp, u32 type);
// Whether it holds no program; lets a hook skip its set-up.
[[nodiscard]] bool cgroup_bpf_prog_array_empty(cgroup* cgrp, u32 type);

// Runs every program of `array` on `ctx` in order, with the current storage elements set
// for each, and returns the AND of their 32-bit results (1 for an empty array). The caller
// holds the RCU read side with preemption off (cgroup_bpf_run_guard).
[[nodiscard]] u32 cgroup_bpf_run_array(const bpf_prog_run_array* array, const void* ctx);
// The same with `each` called after every program with its result (and `arg`), for hooks
// that combine results differently; `each` returning false stops the run.
using cgroup_bpf_each_fn = bool (*)(void* arg, const bpf_prog* prog, u32 ret);
[[nodiscard]] u32 cgroup_bpf_run_array_each(const bpf_prog_run_array* array, const void* ctx,
                                            cgroup_bpf_each_fn each, void* arg);
// Runs the effective array of `cgrp` for `type`; the guard is taken inside.
[[nodiscard]] u32 cgroup_bpf_run_cgroup(cgroup* cgrp, u32 type, const void* ctx);

// Before each program the run loop hands its item's storage elements to
// bpf_cgroup_storage_set (varnu/bpf_cgroup_storage.h).

// ---- run functions ----

// Packets received (type 0: 0 accept, -EPERM drop) or sent (type 1: 0 transmit, 1 drop
// with congestion, 2 transmit with congestion, -EPERM drop) by a socket.
[[nodiscard]] int __cgroup_bpf_run_filter_skb(sock* sk, skbuff* skb, u32 type);
// Socket creation and post-bind (types 2, 12, 13): 0 or -EPERM.
[[nodiscard]] int __cgroup_bpf_run_filter_sk(sock* sk, u32 type);
// Bind, connect, UDP sendmsg/recvmsg (types 8-11, 14, 15, 19, 20): 0 or -EPERM. `uaddr` may
// be null; `t_ctx` is the UDP sendmsg hooks' source-address holder.
[[nodiscard]] int __cgroup_bpf_run_filter_sock_addr(sock* sk, sockaddr* uaddr, u32 type, void* t_ctx);
// TCP socket-operation events (type 3): 0 or -EPERM. `sock_ops` is the operation record.
[[nodiscard]] int __cgroup_bpf_run_filter_sock_ops(sock* sk, void* sock_ops, u32 type);
// Device access (type 6): 0 allowed, 1 denied. `kind` 2 character, 1 block; `access` 1
// mknod, 2 read, 4 write.
[[nodiscard]] int __cgroup_bpf_check_dev_permission(short kind, u32 major, u32 minor, short access, u32 type);
// Sysctl reads and writes (type 18): 0 or -EPERM; on 0 a set *new_buf replaces the value
// written (*pcount bytes) and is freed by the caller.
[[nodiscard]] int __cgroup_bpf_run_filter_sysctl(sysctl_header* head, sysctl_table* table, int write,
                                                 void __user* buf, size_t* pcount, s64* ppos,
                                                 void** new_buf, u32 type);
// Socket options (types 22, 21).
[[nodiscard]] int __cgroup_bpf_run_filter_setsockopt(sock* sk, int* level, int* optname, char __user* optval,
                                                     int* optlen, char** kernel_optval);
[[nodiscard]] int __cgroup_bpf_run_filter_getsockopt(sock* sk, int level, int optname, char __user* optval,
                                                     int __user* optlen, int max_optlen, int retval);

// The kernel-side record behind a socket-address program's context.
struct sock_addr_hook_state {
    sock* sk;
    sockaddr* uaddr;
    alignas(8) u64 tmp_reg;   // scratch for the context rewrites; zero
    void* t_ctx;              // the UDP sendmsg hooks' source-address holder
};

// The record behind a device program's context (12 bytes, read only): access mask << 16 |
// kind, major, minor.
struct dev_access_ctx {
    u32 access_type;
    u32 major;
    u32 minor;
};
static_assert(sizeof(dev_access_ctx) == 12);

// ---- hook wrappers: one test while nothing is attached anywhere ----

inline int cgroup_bpf_hook_sk(sock* sk, u32 type)
{
    return cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_sk(sk, type) : 0;
}
inline int cgroup_bpf_hook_skb(sock* sk, skbuff* skb, u32 type)
{
    return cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_skb(sk, skb, type) : 0;
}
inline int cgroup_bpf_hook_sock_addr(sock* sk, sockaddr* uaddr, u32 type, void* t_ctx)
{
    return cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_sock_addr(sk, uaddr, type, t_ctx) : 0;
}
inline int cgroup_bpf_hook_dev(short kind, u32 major, u32 minor, short access)
{
    return cgroup_bpf_enabled() ? __cgroup_bpf_check_dev_permission(kind, major, minor, access, CG_ATTACH_DEVICE)
                                : 0;
}

// ---- the socket's group ----

// The socket's 64-bit group record (sock::sk_cgrp_data) holds the group pointer as its value:
// on the 32-bit big-endian machine the first word in memory is zero and the second the
// pointer. Bit 1 of the last byte means "no reference held".
constexpr u64 SOCK_CGROUP_NOREF = 2;
inline cgroup* sock_cgroup_ptr(u64 data)
{
    return reinterpret_cast<cgroup*>(uintptr_t(data & ~SOCK_CGROUP_NOREF));
}
// Records the current task's default-hierarchy group (nothing from interrupt context).
void cgroup_sk_alloc(u64* skcd);
// A copied socket: takes a reference on the recorded group (it may be removed already).
void cgroup_sk_clone(u64* skcd);
void cgroup_sk_free(u64* skcd);

// ---- groups from descriptors and paths ----

// cgroup_get_from_fd is in varnu/cgroup.h. A live reference on the default-hierarchy group
// at `path` (from the default root): -ENOENT, -ENOTDIR for a non-directory.
[[nodiscard]] cgroup* cgroup_get_from_path(const char* path);

}  // namespace varnu
