// The bpf system call: the attribute record's size and zero-tail rules, the command table,
// the id maps with their walk and the lookups by id, the "bpf-map" descriptor files, and the
// commands of this file (attach, detach, query, information, raw tracepoints, task query).
// This system has no tracepoints: a raw-tracepoint open reads the name and answers -ENOENT,
// so no raw-tracepoint descriptor ever exists and a task query of any file answers -ENOTSUPP.
// Attach type 17 fills the caller's namespace's flow-dissector slot
// (net/core/flow_dissector_bpf.cpp). The program commands are in prog_load.cpp.
#include <net/flow_dissector_bpf.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_fs.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "syscall.h"

namespace varnu {

// Carries a command number and a user's attribute record to one handler: bpf_syscall copies the
// record into a zeroed local, bpf_cmd_checks applies the rules of the command's table row, and the
// handler gets both the copy and the user pointer, the latter for writing answers back. Program
// and map ids live in two idrs, each with its own lock. Descriptors are anonymous files whose
// private_data holds a counted reference; installing one hands that reference over, and the file's
// release drops it.
int unprivileged_bpf_disabled;

idr bpf_prog_ids = IDR_INIT;
DEFINE_SPINLOCK(bpf_prog_ids_lock);
idr bpf_map_ids = IDR_INIT;
DEFINE_SPINLOCK(bpf_map_ids_lock);

// Expects from to be the offset just past the last field a command knows. With from equal to
// BPF_ATTR_SIZE the loop does not run and the record passes.
bool bpf_attr_zero_from(const ::bpf_attr* attr, unsigned from)
{
    for (unsigned i = from; i < BPF_ATTR_SIZE; i++)
        if (attr->bytes[i])
            return false;
    return true;
}

// Lets a caller built against a longer record work as long as the extra bytes are zero: with
// expected 16 and actual 24, bytes 16 to 23 are looked at. A set byte there means a feature
// unknown here, hence -E2BIG.
int bpf_check_uattr_tail(const void __user* uaddr, u32 expected, u32 actual)
{
    if (actual > BPF_ATTR_SIZE_MAX)
        return -E2BIG;
    // The pointer is tested even when the size is 0, so a bad address fails before the empty
    // record is accepted.
    if (!user_range_ok(uaddr, 0))
        return -EFAULT;
    if (actual == 0)
        return 0;
    if (!user_range_ok(uaddr, actual))
        return -EFAULT;
    if (actual <= expected)
        return 0;
    int zero = check_zeroed_user(static_cast<const u8 __user*>(uaddr) + expected, actual - expected);
    // check_zeroed_user has three answers: negative when the memory cannot be read, 0 when a byte
    // is set, positive when all are zero.
    if (zero < 0)
        return zero;
    return zero ? 0 : -E2BIG;
}

// No flag at all means read and write. Both flags together contradict each other and give a
// negative value, which callers must catch before using the result as an open mode.
int bpf_file_flags_to_mode(u32 flags)
{
    bool rdonly = flags & BPF_FILEF_RDONLY;
    bool wronly = flags & BPF_FILEF_WRONLY;
    if (rdonly && wronly)
        return -EINVAL;
    if (rdonly)
        return O_RDONLY;
    if (wronly)
        return O_WRONLY;
    return O_RDWR;
}

// ---- ids ----

int bpf_id_alloc(idr* ids, spinlock* lock, void* object, u32* id)
{
    // Memory is set aside here, where sleeping is allowed; under the spinlock the allocation can
    // only use GFP_ATOMIC.
    idr_preload(GFP_KERNEL);
    spin_lock_bh(lock);
    // Ids start at 1, which leaves 0 to mean "no id", as bpf_prog_free_id reads it. The upper
    // bound is exclusive, hence the + 1. Cyclic allocation avoids handing out a just-freed id
    // again straight away.
    int r = idr_alloc_cyclic(ids, object, 1, BPF_ID_MAX + 1, GFP_ATOMIC);
    if (r > 0)
        *id = u32(r);
    spin_unlock_bh(lock);
    idr_preload_end();
    if (WARN_ON_ONCE(r == 0))
        return -ENOSPC;
    return r > 0 ? 0 : r;
}

// Commands 11, 12 and 23: the first id above the start id.
static long bpf_id_map_next(const ::bpf_attr* attr, ::bpf_attr __user* uattr, idr* ids, spinlock* lock)
{
    if (!bpf_attr_zero_from(attr, sizeof(::bpf_attr_next_id)))
        return -EINVAL;
    u32 start = attr->next_id.start_id;
    // Tested while still unsigned, so that the conversion to int below cannot turn negative.
    if (start > u32(BPF_ID_MAX))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The search includes its starting point, so it begins one above: with ids 3 and 9 in use,
    // start 3 searches from 4 and finds 9, and start 0 finds 3.
    int next = int(start) + 1;
    spin_lock_bh(lock);
    bool found = idr_get_next(ids, &next) != nullptr;
    // The lock is dropped before put_user, which may fault and sleep. The object may therefore be
    // gone by the time the caller uses the id.
    spin_unlock_bh(lock);
    if (!found)
        return -ENOENT;
    return put_user(u32(next), &uattr->next_id.next_id);
}

// ---- descriptors ----

static ssize_t bpf_file_read_refuse(filp*, char __user*, size_t, s64*) { return -EINVAL; }
// Map, program and raw-tracepoint files share these refusals; their contents are reached through
// the system call's commands instead.
static ssize_t bpf_file_write_refuse(filp*, const char __user*, size_t, s64*) { return -EINVAL; }

static int bpf_map_file_release(inode*, filp* file)
{
    auto* map = static_cast<bpf_map*>(file->private_data);
    if (map->ops->release)
        map->ops->release(map, file);
    // Comes last because it may drop the final reference, and the map's own release hook above
    // still needs the map.
    bpf_map_put_user_ref(map);
    return 0;
}

// The address of this table also identifies map descriptors: bpf_obj_info_cmd compares f_op with
// it before treating private_data as a bpf_map.
const file_operations bpf_map_file_ops = {
    .read = bpf_file_read_refuse,
    .write = bpf_file_write_refuse,
    .release = bpf_map_file_release,
    .show_fdinfo = bpf_map_fdinfo_text,
};

// On success the new file owns the caller's user reference; on a negative return the caller still
// holds it and must drop it, as bpf_map_fd_by_id_cmd does.
int bpf_map_install_fd(bpf_map* map, int mode)
{
    return anon_inode_getfd("bpf-map", &bpf_map_file_ops, map, mode | O_CLOEXEC);
}

// ---- commands of this file ----

static int bpf_prog_file_release(inode*, filp* file)
{
    bpf_prog_put(static_cast<bpf_prog*>(file->private_data));
    return 0;
}

// Doubles as the mark of a program file for bpf_is_prog_file, so no other kind of file may use it.
const file_operations bpf_prog_file_ops = {
    .read = bpf_file_read_refuse,
    .write = bpf_file_write_refuse,
    .release = bpf_prog_file_release,
    .show_fdinfo = bpf_prog_fdinfo_text,
};

// A raw-tracepoint descriptor would hold its program through a record of its own; with no
// tracepoints to attach to (command 17 always fails) none is ever made.
static int bpf_raw_tp_file_release(inode*, filp* file)
{
    auto* raw_tp = static_cast<bpf_raw_tp_record*>(file->private_data);
    bpf_prog_put(raw_tp->prog);
    kfree(raw_tp);
    return 0;
}

const file_operations bpf_raw_tp_file_ops = {
    .read = bpf_file_read_refuse,
    .write = bpf_file_write_refuse,
    .release = bpf_raw_tp_file_release,
};

int bpf_prog_install_fd(bpf_prog* prog)
{
    return anon_inode_getfd("bpf-prog", &bpf_prog_file_ops, prog, O_RDWR | O_CLOEXEC);
}

static bool bpf_is_prog_file(const filp* f) { return f->f_op == &bpf_prog_file_ops; }

// Pass locked as true only when already holding bpf_prog_ids_lock; taking it again here would
// deadlock. A program without an id, or one whose id was already removed, is left alone, so a
// repeated call does nothing.
void bpf_prog_free_id(bpf_prog* prog, bool locked)
{
    if (!prog->aux->id)
        return;
    if (!locked)
        spin_lock_bh(&bpf_prog_ids_lock);
    idr_remove(&bpf_prog_ids, prog->aux->id);
    prog->aux->id = 0;
    if (!locked)
        spin_unlock_bh(&bpf_prog_ids_lock);
}

// Returns the program with a reference of its own, which the caller must put. A null type admits
// any program; otherwise the type must match, and one that requested offload needs dev_bound_ok. A
// descriptor that is not open gives -EBADF, one of the wrong kind -EINVAL.
bpf_prog* bpf_prog_get_typed(int fd, const u32* type, bool dev_bound_ok)
{
    filp* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return ERR_PTR<bpf_prog>(-EBADF);
    bpf_prog* prog = ERR_PTR<bpf_prog>(-EINVAL);
    if (bpf_is_prog_file(f)) {
        auto* p = static_cast<bpf_prog*>(f->private_data);
        bool fits = !type || (p->type == *type && (dev_bound_ok || !p->aux->offload_requested));
        if (fits)
            prog = bpf_prog_add(p, 1);
    }
    // Only after the new reference is taken, since the file's own reference may be the last thing
    // keeping the program alive.
    fput(f);
    return prog;
}

// With a null type the offload test is never reached, so the false here refuses nothing.
bpf_prog* bpf_prog_get_by_fd(int fd) { return bpf_prog_get_typed(fd, nullptr, false); }

bpf_prog* bpf_prog_get_type_dev(int fd, u32 type, bool dev_bound_ok)
{
    return bpf_prog_get_typed(fd, &type, dev_bound_ok);
}

// The program type an attach type implies.
static const u8 bpf_attach_prog_type[BPF_ATTACH_TYPE_COUNT] = {
    BPF_PROGTYPE_CGROUP_SKB, BPF_PROGTYPE_CGROUP_SKB, BPF_PROGTYPE_CGROUP_SOCK,
    BPF_PROGTYPE_SOCK_OPS, BPF_PROGTYPE_STREAM_SKB, BPF_PROGTYPE_STREAM_SKB,
    BPF_PROGTYPE_CGROUP_DEVICE, BPF_PROGTYPE_SK_MSG, BPF_PROGTYPE_CGROUP_SOCK_ADDR,
    BPF_PROGTYPE_CGROUP_SOCK_ADDR, BPF_PROGTYPE_CGROUP_SOCK_ADDR, BPF_PROGTYPE_CGROUP_SOCK_ADDR,
    BPF_PROGTYPE_CGROUP_SOCK, BPF_PROGTYPE_CGROUP_SOCK, BPF_PROGTYPE_CGROUP_SOCK_ADDR,
    BPF_PROGTYPE_CGROUP_SOCK_ADDR, BPF_PROGTYPE_RC_DECODER, BPF_PROGTYPE_FLOW_DISSECTOR,
    BPF_PROGTYPE_CGROUP_SYSCTL, BPF_PROGTYPE_CGROUP_SOCK_ADDR, BPF_PROGTYPE_CGROUP_SOCK_ADDR,
    BPF_PROGTYPE_CGROUP_SOCKOPT, BPF_PROGTYPE_CGROUP_SOCKOPT,
};

// Several attach types map to one program type, so the type match alone cannot tell them apart.
// Socket, address and sockopt programs must name the exact hook they were loaded for; packet
// programs only when loaded with BPF_PROG_ENFORCE_ATTACH.
static bool bpf_expected_attach_ok(const bpf_prog* prog, u32 attach_type)
{
    switch (prog->type) {
    case BPF_PROGTYPE_CGROUP_SOCK:
    case BPF_PROGTYPE_CGROUP_SOCK_ADDR:
    case BPF_PROGTYPE_CGROUP_SOCKOPT:
        return prog->expected_attach_type == attach_type;
    case BPF_PROGTYPE_CGROUP_SKB:
        return !(prog->flags & BPF_PROG_ENFORCE_ATTACH) || prog->expected_attach_type == attach_type;
    default:
        return true;
    }
}

static long bpf_prog_attach_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    const ::bpf_attr_attach& a = attr->attach;
    if (a.attach_flags & ~(BPF_ATTACH_ALLOW_OVERRIDE | BPF_ATTACH_ALLOW_MULTI))
        return -EINVAL;
    // Must precede the table lookup and the mask shift below, both of which use the value
    // unchecked.
    if (a.attach_type >= BPF_ATTACH_TYPE_COUNT)
        return -EINVAL;
    u32 type = bpf_attach_prog_type[a.attach_type];
    // The attach type dictates the program type asked for, so a program of another type fails here
    // with -EINVAL. From here on a reference is held.
    bpf_prog* prog = bpf_prog_get_typed(int(a.attach_bpf_fd), &type, false);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    long err;
    if (!bpf_expected_attach_ok(prog, a.attach_type))
        err = -EINVAL;
    else if (type == BPF_PROGTYPE_STREAM_SKB || type == BPF_PROGTYPE_SK_MSG || type == BPF_PROGTYPE_RC_DECODER)
        err = -EINVAL;
    else if ((BPF_CGROUP_ATTACH_MASK >> a.attach_type) & 1)
        err = cgroup_bpf_attach_by_fd(attr, type, prog);
    else if (a.attach_type == FLOW_DISSECTOR_ATTACH)
        err = skb_flow_dissector_prog_attach(prog);
    else
        err = -EINVAL;
    // A successful attach keeps the reference.
    if (err)
        bpf_prog_put(prog);
    return err;
}

static long bpf_prog_detach_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    u32 type = attr->attach.attach_type;
    if (type >= BPF_ATTACH_TYPE_COUNT)
        return -EINVAL;
    // These hooks answer detach with -EOPNOTSUPP, whereas attaching to them gives -EINVAL; callers
    // can see the difference.
    if (type == SKB_ATTACH_4 || type == SKB_ATTACH_5 || type == MSG_ATTACH_7)
        return -EOPNOTSUPP;
    if (type == RC_ATTACH_16)
        return -EINVAL;
    // Bit n of the mask stands for attach type n and routes it to the control-group code.
    if ((BPF_CGROUP_ATTACH_MASK >> type) & 1)
        return cgroup_bpf_detach_by_fd(attr, bpf_attach_prog_type[type]);
    if (type == FLOW_DISSECTOR_ATTACH)
        return skb_flow_dissector_prog_detach();
    return -EINVAL;
}

static long bpf_prog_query_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_query& a = attr->query;
    if (a.query_flags & ~BPF_QUERY_EFFECTIVE)
        return -EINVAL;
    if (a.attach_type >= BPF_ATTACH_TYPE_COUNT)
        return -EINVAL;
    if ((BPF_CGROUP_ATTACH_MASK >> a.attach_type) & 1)
        return cgroup_bpf_query_by_fd(attr, uattr);
    if (a.attach_type == FLOW_DISSECTOR_ATTACH)
        return skb_flow_dissector_prog_query(attr, uattr);
    return -EINVAL;
}

static long bpf_obj_pin_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    // Pinning and getting share one record, so each refuses a nonzero value in the field that only
    // the other reads.
    if (attr->obj.file_flags)
        return -EINVAL;
    return bpf_fs_obj_pin(attr->obj.bpf_fd, static_cast<const char __user*>(bpf_user_ptr(attr->obj.pathname)));
}

static long bpf_obj_get_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    if (attr->obj.bpf_fd)
        return -EINVAL;
    if (attr->obj.file_flags & ~(BPF_FILEF_RDONLY | BPF_FILEF_WRONLY))
        return -EINVAL;
    return bpf_fs_obj_get(static_cast<const char __user*>(bpf_user_ptr(attr->obj.pathname)), attr->obj.file_flags);
}

static long bpf_prog_fd_by_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    // Held across both the lookup and the count: bpf_prog_free_id removes ids under the same lock,
    // so the entry cannot leave the table in between. A program whose count already reached zero
    // is refused rather than revived.
    spin_lock_bh(&bpf_prog_ids_lock);
    auto* prog = static_cast<bpf_prog*>(idr_find(&bpf_prog_ids, attr->by_id.id));
    prog = prog ? bpf_prog_inc_not_zero(prog) : ERR_PTR<bpf_prog>(-ENOENT);
    spin_unlock_bh(&bpf_prog_ids_lock);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    int fd = bpf_prog_install_fd(prog);
    // No file took over the reference, so it is still ours to drop.
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}

static long bpf_map_fd_by_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    u32 flags = attr->by_id.open_flags;
    if (flags & ~(BPF_FILEF_RDONLY | BPF_FILEF_WRONLY))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Settled before the map is looked up, so a contradictory pair of flags fails with no
    // reference to give back.
    int mode = bpf_file_flags_to_mode(flags);
    if (mode < 0)
        return mode;
    bpf_map* map = bpf_map_get_by_id(attr->by_id.id);
    if (IS_ERR(map))
        return PTR_ERR(map);
    int fd = bpf_map_install_fd(map, mode);
    if (fd < 0)
        bpf_map_put_user_ref(map);
    return fd;
}

static int bpf_btf_info_fill(const btf* b, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    // info_len is the user's size of the result buffer; a longer one than known here is accepted
    // only if its extra bytes are zero.
    int err = bpf_check_uattr_tail(bpf_user_ptr(attr->info.info), BPF_BTF_INFO_SIZE, attr->info.info_len);
    return err ? err : btf_fill_info(b, attr, uattr);
}

static long bpf_obj_info_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    filp* f = fget(attr->info.bpf_fd);
    // Note -EBADFD here, where the other commands of this file answer -EBADF for a descriptor that
    // is not open.
    if (!f)
        return -EBADFD;
    long err;
    if (f->f_op == &bpf_map_file_ops)
        err = bpf_map_info_fill(static_cast<bpf_map*>(f->private_data), attr, uattr);
    else if (bpf_is_prog_file(f))
        err = bpf_prog_info_fill(static_cast<bpf_prog*>(f->private_data), attr, uattr);
    else if (const btf* b = btf_of_file(f))
        err = bpf_btf_info_fill(b, attr, uattr);
    else
        err = -EINVAL;
    // The handlers above borrow the object from private_data without a reference of their own, so
    // the file must stay held until they return.
    fput(f);
    return err;
}

static long bpf_raw_tp_open_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    char name[128];
    // The copied name is not used further; reading it makes a bad pointer answer -EFAULT ahead of
    // the -ENOENT below.
    long n = strncpy_from_user(name, static_cast<const char __user*>(bpf_user_ptr(attr->raw_tp.name)),
                               sizeof(name) - 1);
    if (n < 0)
        return -EFAULT;
    return -ENOENT;  // no tracepoint exists to attach to
}

static long bpf_task_fd_query_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    const ::bpf_attr_task_fd_query& a = attr->task_fd_query;
    if (a.flags)
        return -EINVAL;
    // Keeps the pid found by find_vpid valid until get_pid_task has taken a reference on the task.
    rcu_read_lock();
    task_struct* task = get_pid_task(find_vpid(int(a.pid)), PIDTYPE_PID);
    rcu_read_unlock();
    if (!task)
        return -ENOENT;
    // Asked only to learn whether the task still has a descriptor table: without one the answer is
    // -ENOENT, not the -EBADF of an unused descriptor. The reference is returned at once.
    files_table* files = get_task_files(task);
    if (!files) {
        put_task_struct(task);
        return -ENOENT;
    }
    put_files_table(files);
    filp* f = fget_task(task, a.fd);
    put_task_struct(task);
    if (!f)
        return -EBADF;
    // Only raw-tracepoint descriptors could be described, and this system never makes one.
    fput(f);
    return -ENOTSUPP;
}

static long bpf_btf_load_cmd(const ::bpf_attr* attr, ::bpf_attr __user*) { return btf_load_fd(attr); }

static long bpf_btf_fd_by_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    return btf_fd_from_id(attr->by_id.id);
}

static long bpf_btf_next_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    return bpf_id_map_next(attr, uattr, &btf_ids, &btf_ids_lock);
}

static long bpf_prog_next_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    return bpf_id_map_next(attr, uattr, &bpf_prog_ids, &bpf_prog_ids_lock);
}

static long bpf_map_next_id_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    return bpf_id_map_next(attr, uattr, &bpf_map_ids, &bpf_map_ids_lock);
}

// Fits map commands that take only the kernel copy to the table's two-argument handler type. The
// command is a template argument, so each one yields a separate plain function whose address can
// stand in the table.
template <long (*cmd)(const ::bpf_attr*)>
static long bpf_map_cmd(const ::bpf_attr* attr, ::bpf_attr __user*)
{
    return cmd(attr);
}

// ---- the command table ----

enum class bpf_check_order : u8 { cap_first, tail_first };
// Capability numbers start at 0, so -1 cannot clash with a real one.
constexpr int BPF_NO_CAP = -1;
// Makes the loop in bpf_attr_zero_from end at once. BPF_ATTR_SIZE has to fit in a u8 for this and
// for zero_from.
constexpr u8 BPF_NO_TAIL = BPF_ATTR_SIZE;

// One row per command. The order matters when a caller both lacks the capability and has a dirty
// tail: cap_first answers -EPERM, tail_first -EINVAL.
struct bpf_cmd {
    int cap;        // whose absence gives -EPERM, or BPF_NO_CAP
    u8 zero_from;   // first byte of the zero tail, or BPF_NO_TAIL
    bpf_check_order order;
    long (*handler)(const ::bpf_attr* attr, ::bpf_attr __user* uattr);
};

using order = bpf_check_order;
// Commands 11, 12 and 14 make their capability check inside the handler, after checks of
// their own fields; 13 has nothing to check before it.
static const bpf_cmd bpf_cmds[BPF_CMD_COUNT] = {
    // by command number, 0 to 23
    {BPF_NO_CAP, 60, order::tail_first, bpf_map_cmd<bpf_map_create_cmd>},
    {BPF_NO_CAP, 32, order::tail_first, bpf_map_cmd<bpf_map_lookup_cmd>},
    {BPF_NO_CAP, 32, order::tail_first, bpf_map_cmd<bpf_map_update_cmd>},
    {BPF_NO_CAP, 16, order::tail_first, bpf_map_cmd<bpf_map_delete_cmd>},
    {BPF_NO_CAP, 24, order::tail_first, bpf_map_cmd<bpf_map_next_key_cmd>},
    {BPF_NO_CAP, 108, order::tail_first, bpf_prog_load_cmd},
    {BPF_NO_CAP, 16, order::tail_first, bpf_obj_pin_cmd},
    {BPF_NO_CAP, 16, order::tail_first, bpf_obj_get_cmd},
    {CAP_NET_ADMIN, 16, order::cap_first, bpf_prog_attach_cmd},
    {CAP_NET_ADMIN, 12, order::cap_first, bpf_prog_detach_cmd},
    {CAP_SYS_ADMIN, 64, order::cap_first, bpf_prog_test_run_cmd},
    {BPF_NO_CAP, BPF_NO_TAIL, order::tail_first, bpf_prog_next_id_cmd},
    {BPF_NO_CAP, BPF_NO_TAIL, order::tail_first, bpf_map_next_id_cmd},
    {CAP_SYS_ADMIN, 4, order::tail_first, bpf_prog_fd_by_id_cmd},
    {BPF_NO_CAP, 12, order::tail_first, bpf_map_fd_by_id_cmd},
    {BPF_NO_CAP, 16, order::tail_first, bpf_obj_info_cmd},
    {CAP_NET_ADMIN, 28, order::cap_first, bpf_prog_query_cmd},
    {BPF_NO_CAP, BPF_NO_TAIL, order::tail_first, bpf_raw_tp_open_cmd},
    {CAP_SYS_ADMIN, 28, order::tail_first, bpf_btf_load_cmd},
    {CAP_SYS_ADMIN, 4, order::tail_first, bpf_btf_fd_by_id_cmd},
    {CAP_SYS_ADMIN, 48, order::tail_first, bpf_task_fd_query_cmd},
    {BPF_NO_CAP, 24, order::tail_first, bpf_map_cmd<bpf_map_lookup_delete_cmd>},
    {BPF_NO_CAP, 4, order::tail_first, bpf_map_cmd<bpf_map_freeze_cmd>},
    {CAP_SYS_ADMIN, 8, order::tail_first, bpf_btf_next_id_cmd},
};

// Exactly one of the two capability tests can apply to a row. Command 13, for instance, is
// tail_first with zero_from 4: a set byte at offset 4 or later gives -EINVAL, and only then is
// CAP_SYS_ADMIN asked for.
static long bpf_cmd_checks(const bpf_cmd& c, const ::bpf_attr* attr)
{
    if (c.order == order::cap_first && c.cap != BPF_NO_CAP && !capable(c.cap))
        return -EPERM;
    if (!bpf_attr_zero_from(attr, c.zero_from))
        return -EINVAL;
    if (c.order == order::tail_first && c.cap != BPF_NO_CAP && !capable(c.cap))
        return -EPERM;
    return 0;
}

long bpf_syscall(int cmd, void __user* uattr, u32 size)
{
    // Read once because the setting may change while calls are running. When set, it shuts every
    // command to callers without CAP_SYS_ADMIN, before any user memory is touched.
    if (READ_ONCE(unprivileged_bpf_disabled) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int err = bpf_check_uattr_tail(uattr, BPF_ATTR_SIZE, size);
    if (err)
        return err;
    ::bpf_attr attr;
    // A caller may pass a shorter record than ours; the fields it leaves out then read as zero
    // instead of stack contents.
    memset(&attr, 0, sizeof(attr));
    // Copies no more than the local record holds; a longer record's remainder was already found to
    // be zero above.
    if (user_copy_in(&attr, uattr, min(size, u32(BPF_ATTR_SIZE))))
        return -EFAULT;
    // Bounds the table index below. Coming after the copy, it lets a bad pointer win over an
    // unknown command: -EFAULT, not -EINVAL.
    if (cmd < 0 || cmd >= BPF_CMD_COUNT)
        return -EINVAL;
    const bpf_cmd& c = bpf_cmds[cmd];
    long r = bpf_cmd_checks(c, &attr);
    if (r)
        return r;
    return c.handler(&attr, static_cast<::bpf_attr __user*>(uattr));
}

}  // namespace varnu
