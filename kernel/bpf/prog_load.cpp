// Programs through the bpf system call: the program-type tables (run-time and verifier
// records), program load (command 5), test runs (command 10), program information
// (command 15) and the fdinfo text of "bpf-prog" descriptors.
//
// A load builds the program record from the caller's instructions, charges its pages to the
// caller's user, hands it to the verifier and gives it an id and a descriptor only once it is
// verified and runnable: every failure before the descriptor exists releases all of it.
#include <net/bpf_test_run.h>
#include <net/filter_cgroup_types.h>
#include <net/filter_prog_types.h>
#include <net/filter_stream_types.h>
#include <net/reuseport_prog.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/bpf_offload.h>
#include <varnu/bpf_verifier.h>
#include <varnu/btf.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/percpu.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

#include "syscall.h"
#include "verifier_internal.h"

namespace varnu {

// ---- program types ----

namespace {

// Carries a program from a system call's attributes to a running descriptor, and reports on it
// afterwards. Two tables indexed by program type supply the run-time and verifier records; loading
// stores the run-time record in the program, and test runs later call through that stored pointer.
// A load moves through checks, allocation, page charge, instruction copy, verification, run-time
// selection, id and descriptor, in that order. The information and fdinfo paths only read the
// program and share one routine that sums its per-CPU run counters.
const bpf_prog_ops socket_filter_prog_ops = {.test_run = skb_test_run_op};
const bpf_prog_ops xdp_prog_ops = {.test_run = xdp_test_run_op};
// An empty record differs from a null table entry: the type still loads, because loading tests
// only the pointer, and a test run then answers -ENOTSUPP.
const bpf_prog_ops sock_ops_prog_ops = {};  // no test run
// Stream-parser and message programs: no test run.
const bpf_prog_ops stream_prog_ops = {};
// Adapts the table's signature, which passes the whole attribute union, to a function that takes
// only its test-run member.
int flow_dissector_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr)
{
    return flow_dissector_prog_test_run(prog, &kattr->test, &uattr->test);
}
const bpf_prog_ops flow_dissector_prog_ops = {.test_run = flow_dissector_test_run_op};

// Entries left empty are types this system does not load (type 0, converted classic
// filters, never); bpf_prog_type_install fills one for a type of the caller's own.
const bpf_prog_ops* prog_types[BPF_PROG_TYPE_SLOTS] = {
    nullptr,                                 // 0
    &socket_filter_prog_ops,                 // 1 socket filter
    nullptr,                                 // 2
    &socket_filter_prog_ops,                 // 3 traffic-control classifier (the buffer test run)
    &socket_filter_prog_ops,                 // 4 traffic-control action
    nullptr,                                 // 5
    &xdp_prog_ops,                           // 6 XDP
    nullptr,                                 // 7
    &cgroup_skb_prog_ops,                    // 8 cgroup packet
    &cgroup_sock_prog_ops,                   // 9 cgroup socket
    &socket_filter_prog_ops,                 // 10 lightweight-tunnel input
    &socket_filter_prog_ops,                 // 11 lightweight-tunnel output
    &socket_filter_prog_ops,                 // 12 lightweight-tunnel transmit
    &sock_ops_prog_ops,                      // 13 socket operations
    &stream_prog_ops,                        // 14 stream-parser packet
    &cgroup_hook_prog_ops,                   // 15 device
    &stream_prog_ops,                        // 16 message
    nullptr,                                 // 17
    &cgroup_sock_prog_ops,                   // 18 socket address
    &socket_filter_prog_ops,                 // 19 segment-routing local action
    nullptr,                                 // 20
    &reuseport_prog_ops,                     // 21 reuseport selection
    &flow_dissector_prog_ops,                // 22 flow dissector
    &cgroup_hook_prog_ops,                   // 23 sysctl
    nullptr,                                 // 24
    &cgroup_hook_prog_ops,                   // 25 socket options
};
// Empty in the same slots as prog_types. A type built in here needs an entry in both tables, at
// the same index.
const bpf_verifier_ops* verifier_types[VERIFIER_OPS_TYPES] = {
    nullptr,                                 // 0
    &socket_filter_verifier_ops,             // 1 socket filter
    nullptr,                                 // 2
    &tc_verifier_ops,                        // 3 traffic-control classifier
    &tc_verifier_ops,                        // 4 traffic-control action
    nullptr,                                 // 5
    &xdp_verifier_ops,                       // 6 XDP
    nullptr,                                 // 7
    &cgroup_skb_verifier_ops,                // 8 cgroup packet
    &cgroup_sock_verifier_ops,               // 9 cgroup socket
    &lwt_in_verifier_ops,                    // 10 lightweight-tunnel input
    &lwt_out_verifier_ops,                   // 11 lightweight-tunnel output
    &lwt_xmit_verifier_ops,                  // 12 lightweight-tunnel transmit
    &sock_ops_verifier_ops,                  // 13 socket operations
    &sk_skb_verifier_ops,                    // 14 stream-parser packet
    &cgroup_dev_verifier_table,              // 15 device
    &sk_msg_verifier_ops,                    // 16 message
    nullptr,                                 // 17
    &sock_addr_verifier_ops,                 // 18 socket address
    &lwt_seg6_verifier_ops,                  // 19 segment-routing local action
    nullptr,                                 // 20
    &reuseport_verifier_ops,                 // 21 reuseport selection
    &flow_dissector_verifier_ops,            // 22 flow dissector
    &cgroup_sysctl_verifier_table,           // 23 sysctl
    nullptr,                                 // 24
    &cgroup_sockopt_verifier_table,          // 25 socket options
};
// Marks the slots filled by bpf_prog_type_install, so that removal can tell them from the built-in
// ones. Read and written under prog_types_lock.
bool installed[BPF_PROG_TYPE_SLOTS];
DEFINE_SPINLOCK(prog_types_lock);

// Install and remove check a type against one bound and then index both tables with it.
static_assert(BPF_PROG_TYPE_SLOTS == VERIFIER_OPS_TYPES);

}  // namespace

// Takes no lock, so the entry is read exactly once. A type out of range gives null, just like an
// empty slot, and the load turns both into -EINVAL.
const bpf_prog_ops* bpf_prog_type_ops(u32 type)
{
    return type < BPF_PROG_TYPE_SLOTS ? READ_ONCE(prog_types[type]) : nullptr;
}

const bpf_verifier_ops* bpf_verifier_type_ops(u32 type)
{
    return type < VERIFIER_OPS_TYPES ? READ_ONCE(verifier_types[type]) : nullptr;
}

// Fills a slot only if both tables are empty there, so a built-in type or an earlier installation
// gives -EBUSY. The run-time record is required, since loading takes a null one to mean an unknown
// type; `vops` is stored unchecked.
int bpf_prog_type_install(u32 type, const bpf_verifier_ops* vops, const bpf_prog_ops* pops)
{
    if (type == 0 || type >= BPF_PROG_TYPE_SLOTS || !pops)
        return -EINVAL;
    int err = 0;
    spin_lock(&prog_types_lock);
    if (prog_types[type] || verifier_types[type]) {
        err = -EBUSY;
    } else {
        // The run-time entry is what lets a load proceed, so it is written last here and cleared
        // first on removal.
        WRITE_ONCE(verifier_types[type], vops);
        WRITE_ONCE(prog_types[type], pops);
        installed[type] = true;
    }
    spin_unlock(&prog_types_lock);
    return err;
}

// Does nothing for a built-in, empty or out-of-range type. Programs already loaded keep their own
// pointer to the run-time record, so that record has to outlive them.
void bpf_prog_type_remove(u32 type)
{
    if (type >= BPF_PROG_TYPE_SLOTS)
        return;
    spin_lock(&prog_types_lock);
    if (installed[type]) {
        WRITE_ONCE(prog_types[type], nullptr);
        WRITE_ONCE(verifier_types[type], nullptr);
        installed[type] = false;
    }
    spin_unlock(&prog_types_lock);
}

// ---- load ----

namespace {

// The four lowest bits are accepted: flags of 0x8 pass, 0x10 is refused with -EINVAL.
constexpr u32 PROG_LOAD_FLAGS = 0xf;
constexpr u32 INSNS_MAX_ADMIN = 1000000;
constexpr u32 INSNS_MAX = 4096;

// Expected attach types the program types that check them accept; 0 for type 9 stands for 2.
bool expected_attach_fits(::bpf_attr_prog_load* a)
{
    // The check works on the load's private copy of the attributes, so it may change them.
    u32 t = a->expected_attach_type;
    switch (a->prog_type) {
    case BPF_PROGTYPE_CGROUP_SOCK:
        // The default is written back, not just used for the test, because the load later stores
        // this field in the program and hands the same attributes to the verifier.
        if (t == 0)
            t = a->expected_attach_type = CG_ATTACH_SOCK_CREATE;
        return t == CG_ATTACH_SOCK_CREATE || t == 12 || t == 13;
    case BPF_PROGTYPE_CGROUP_SOCK_ADDR:
        return (t >= 8 && t <= 11) || t == 14 || t == 15 || t == 19 || t == 20;
    case BPF_PROGTYPE_CGROUP_SKB:
        return t == CG_ATTACH_INGRESS || t == CG_ATTACH_EGRESS;
    case BPF_PROGTYPE_CGROUP_SOCKOPT:
        return t == 21 || t == 22;
    // For the remaining types the value is not checked here, though the load still records it in
    // the program.
    default:
        return true;
    }
}

// Undoes a load that failed before the program had an id: a program with subprograms may
// have been seen by a grace-period reader through them.
void prog_load_release(bpf_prog* prog)
{
    bpf_prog_release_unreferenced(prog, prog->aux->subprog_count > 0);
}

}  // namespace

// Returns the new descriptor or a negative error. Cleanup depends on how far the load got: a
// failed charge undoes its own steps, later failures go to `release`, and once an id exists the
// program is dropped through its reference count.
long bpf_prog_load_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    ::bpf_attr kattr = *attr;
    ::bpf_attr_prog_load* a = &kattr.load;
    if (a->prog_flags & ~PROG_LOAD_FLAGS)
        return -EINVAL;
    // Asked once and used for both the size limit and the type restriction below.
    const bool admin = capable(CAP_SYS_ADMIN);
    // A program of 5000 instructions is refused with -E2BIG for an ordinary caller but passes for
    // an administrator. A count of zero gives the same error.
    if (a->insn_cnt == 0 || a->insn_cnt > (admin ? INSNS_MAX_ADMIN : INSNS_MAX))
        return -E2BIG;
    // Without the capability only socket filters and cgroup packet programs may be loaded.
    if (a->prog_type != BPF_PROGTYPE_SOCKET_FILTER && a->prog_type != BPF_PROGTYPE_CGROUP_SKB && !admin)
        return -EPERM;
    if (!expected_attach_fits(a))
        return -EINVAL;

    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(a->insn_cnt), GFP_USER);
    if (!prog)
        return -ENOMEM;
    prog->expected_attach_type = a->expected_attach_type;
    prog->aux->offload_requested = a->prog_ifindex != 0;

    user_record* user = get_current_user_record();
    // This failure cannot use `release`: no pages are charged and the program does not own the
    // user record yet, so the reference and the memory are given back separately.
    if (bpf_prog_charge_pages(user, prog->pages)) {
        user_record_put(user);
        bpf_prog_free_memory(prog);
        return -EPERM;
    }
    // From here the program owns the user reference and the page charge, which is why every later
    // failure can go through prog_load_release.
    prog->aux->user = user;
    prog->len = a->insn_cnt;
    long err;
    // Each instruction takes 8 bytes. The count was limited above, so the copy is at most
    // 8,000,000 bytes and fits the memory sized from the same count.
    if (user_copy_in(prog->insns, bpf_user_ptr(a->insns), 8ul * a->insn_cnt)) {
        err = -EFAULT;
        goto release;
    }
    prog->classic_source = nullptr;
    prog->flags &= u16(~BPF_PROG_COMPILED);
    // This single reference passes to the descriptor on success, or is dropped by bpf_prog_put
    // when the descriptor cannot be installed.
    atomic_set(&prog->aux->refcnt, 1);

    if (prog->aux->offload_requested) {
        err = bpf_prog_offload_bind(prog, a);
        if (err)
            goto release;
    }
    prog->aux->ops = bpf_prog_type_ops(a->prog_type);
    // The first point at which a type without a table entry is refused; the earlier checks let
    // unknown types through for an administrator.
    if (!prog->aux->ops) {
        err = -EINVAL;
        goto release;
    }
    prog->type = a->prog_type;
    prog->aux->load_time = ktime_get_boot_fast_ns();
    if (bpf_object_name_copy(prog->aux->name, a->prog_name, sizeof(prog->aux->name))) {
        err = -EINVAL;
        goto release;
    }

    // Takes the address of the pointer, so the verifier can put another program record in its
    // place. Code after this call, `release` included, must use `prog` and no copy saved earlier.
    err = bpf_verify_program(&prog, &kattr, uattr);
    if (err < 0)
        goto release;
    {
        int rerr = 0;
        // The returned pointer replaces `prog` even when `rerr` reports a failure, so `release`
        // frees the current record.
        prog = bpf_prog_select_runtime(prog, &rerr);
        err = rerr;
    }
    if (err)
        goto release;
    // The id comes after verification and run-time selection, because it makes the program
    // reachable through the id table; one that is still being checked must not be found there.
    err = bpf_id_alloc(&bpf_prog_ids, &bpf_prog_ids_lock, prog, &prog->aux->id);
    if (err)
        goto release;
    // Nothing is compiled here, so the symbol registry never takes a loaded program.

    err = bpf_prog_install_fd(prog);
    // The program now has an id, so prog_load_release, meant for programs without one, no longer
    // applies.
    if (err < 0)
        bpf_prog_put(prog);  // the last reference: the id goes with it
    return err;

release:
    // The program's pages, user and memory go with it.
    prog_load_release(prog);
    return err;
}

// ---- test runs ----

long bpf_prog_test_run_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const prog_test_run_request& t = attr->test;
    // Size and pointer must be both zero or both set. A size of 16 with a null pointer compares 0
    // with 1 and gives -EINVAL.
    if (!t.ctx_size_in != !t.ctx_in || !t.ctx_size_out != !t.ctx_out)
        return -EINVAL;
    // The reference taken here keeps the program alive during the run, even if the caller's
    // descriptor is closed meanwhile, and is dropped only after the result is known.
    bpf_prog* prog = bpf_prog_get_by_fd(int(t.prog_fd));
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const bpf_prog_ops* ops = prog->aux->ops;
    long err = ops && ops->test_run ? ops->test_run(prog, attr, uattr) : -ENOTSUPP;
    bpf_prog_put(prog);
    return err;
}

// ---- information ----

namespace {

// These sizes are both what a caller must name and the factors that turn record counts into byte
// counts for the copies below.
constexpr u32 FUNC_INFO_REC = 8;
constexpr u32 LINE_INFO_REC = 16;
constexpr u32 COMPILED_LINE_INFO_REC = 8;

// Adds up the counters of all CPU slots. A program without counters reports zero for both values.
void prog_stats_sum(const bpf_prog* prog, u64* run_time_ns, u64* run_count)
{
    *run_time_ns = 0;
    *run_count = 0;
    if (!prog->aux->stats)
        return;
    // With interrupts off, a program run from a local interrupt cannot change the counters between
    // the reading of the time and of the count.
    unsigned long flags = local_irq_save();
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        const bpf_prog_run_stats* s = per_cpu_ptr(prog->aux->stats, cpu);
        *run_time_ns += s->run_time_ns;
        *run_count += s->run_count;
    }
    local_irq_restore(flags);
}

// A record size the caller named must be the system's, if it named a count or a size.
bool rec_size_ok(u32 count, u32 size, u32 want) { return (!count && !size) || size == want; }

// The translated instructions with kernel addresses hidden: helper and tail calls show no
// target, map references show the map's id (and the offset into its value).
bpf_insn* translated_copy(const bpf_prog* prog)
{
    // Works on a duplicate, since the program itself may be running. The caller frees the result;
    // null means the allocation failed.
    auto* insns = static_cast<bpf_insn*>(kmemdup(prog->insns, 8ul * prog->len, GFP_USER));
    if (!insns)
        return nullptr;
    constexpr u8 LD_IMM64 = BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM;
    constexpr u8 CALL = BPF_CLASS_JMP | BPF_OP_CALL;
    for (u32 i = 0; i < prog->len; i++) {
        bpf_insn& in = insns[i];
        // The internal opcodes for tail calls and for calls with arguments are first turned into
        // the plain call opcode, so the next test clears their targets too.
        if (in.code == (BPF_CLASS_JMP | BPF_OP_TAIL_CALL) || in.code == (BPF_CLASS_JMP | BPF_OP_CALL_ARGS))
            in.code = CALL;
        if (in.code == CALL) {
            in.imm = 0;
            continue;
        }
        // A 64-bit load fills two slots. The bound keeps insns[i + 1] inside the copy if the
        // opcode stands in the last one.
        if (in.code != LD_IMM64 || i + 1 >= prog->len)
            continue;
        const u32 lo = u32(in.imm);
        for (u32 m = 0; m < prog->aux->used_map_count; m++) {
            const bpf_map* map = prog->aux->used_maps[m];
            u32 off = 0;
            // The load refers to the map itself. For a map with id 7, regs 0x30 becomes 0x31, this
            // immediate becomes 7 and the second slot's becomes 0.
            if (lo == u32(uintptr_t(map))) {
                in.regs = u8((in.regs & 0xf0) | 1);
                in.imm = s32(map->id);
                insns[i + 1].imm = 0;
                break;
            }
            // Zero from direct_value_meta counts as a match, with `off` as the offset into the
            // value. Marker 2 instead of 1 tells the reader that the second immediate holds that
            // offset.
            if (map->ops->direct_value_meta && !map->ops->direct_value_meta(map, u64(lo), &off)) {
                in.regs = u8((in.regs & 0xf0) | 2);
                in.imm = s32(map->id);
                insns[i + 1].imm = s32(off);
                break;
            }
        }
        // Skipped so that the second half of the constant is not taken for an instruction. A
        // constant that matched no map keeps its value.
        i++;  // the second slot
    }
    return insns;
}

}  // namespace

// The record goes both ways: the caller fills in buffer addresses and capacities, and the reply
// overwrites the capacities with the real counts. Each capacity must therefore be saved before its
// field is replaced.
int bpf_prog_info_fill(bpf_prog* prog, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    void __user* uinfo = bpf_user_ptr(attr->info.info);
    int err = bpf_check_uattr_tail(uinfo, sizeof(::bpf_prog_info), attr->info.info_len);
    if (err)
        return err;
    // Limits both the copy in and the copy out. With a shorter record the remaining fields stay
    // zero, so they ask for nothing.
    const u32 len = min(u32(sizeof(::bpf_prog_info)), attr->info.info_len);
    ::bpf_prog_info info = {};
    if (user_copy_in(&info, uinfo, len))
        return -EFAULT;

    const bpf_prog_auxiliary* aux = prog->aux;
    info.type = prog->type;
    info.id = aux->id;
    info.load_time = aux->load_time;
    // The owner's id is translated into the caller's user namespace; a program without a user
    // record reports 0.
    info.created_by_uid = aux->user ? from_kuid_munged(current_user_ns(), aux->user->uid) : 0;
    info.flags &= ~(1u << 31);
    memcpy(info.tag, prog->tag, sizeof(info.tag));
    memcpy(info.name, aux->name, sizeof(info.name));

    // With room for 2 ids and 5 maps in use, two ids are written and the count comes back as 5, so
    // the caller can retry with a larger buffer.
    const u32 want_maps = info.nr_map_ids;
    info.nr_map_ids = aux->used_map_count;
    auto* map_ids = static_cast<u32 __user*>(bpf_user_ptr(info.map_ids));
    for (u32 i = 0; i < min(want_maps, aux->used_map_count); i++)
        if (put_user(aux->used_maps[i]->id, map_ids + i))
            return -EFAULT;

    // Count 0 with size 0 is accepted as no request. Three function records with size 0 are
    // refused, and with size 8 they pass.
    if (!rec_size_ok(info.nr_func_info, info.func_info_rec_size, FUNC_INFO_REC) ||
        !rec_size_ok(info.nr_line_info, info.line_info_rec_size, LINE_INFO_REC) ||
        !rec_size_ok(info.nr_jited_line_info, info.jited_line_info_rec_size, COMPILED_LINE_INFO_REC))
        return -EINVAL;
    info.func_info_rec_size = FUNC_INFO_REC;
    info.line_info_rec_size = LINE_INFO_REC;
    info.jited_line_info_rec_size = COMPILED_LINE_INFO_REC;

    u64 run_time_ns, run_count;
    prog_stats_sum(prog, &run_time_ns, &run_count);
    info.run_time_ns = run_time_ns;
    info.run_cnt = run_count;

    // Without the capability the counts and lengths read as zero and none of the buffers handled
    // in the other branch is written. The map ids, name, tag and run counters above are still
    // reported.
    if (!capable(CAP_SYS_ADMIN)) {
        info.jited_prog_len = 0;
        info.xlated_prog_len = 0;
        info.nr_jited_ksyms = 0;
        info.nr_jited_func_lens = 0;
        info.nr_func_info = 0;
        info.nr_line_info = 0;
        info.nr_jited_line_info = 0;
    } else {
        // A zero length asks only for the size. Otherwise the copy may be cut short: room for 20
        // bytes of a 10-instruction program receives 20, while the reported length is 80.
        const u32 want_xlated = info.xlated_prog_len;
        info.xlated_prog_len = 8 * prog->len;
        if (want_xlated && info.xlated_prog_len) {
            bpf_insn* insns = translated_copy(prog);
            if (!insns)
                return -ENOMEM;
            unsigned long left = user_copy_out(bpf_user_ptr(info.xlated_prog_insns), insns,
                                               min(want_xlated, info.xlated_prog_len));
            // Freed before the result is tested, so a failed copy does not leak the duplicate.
            kfree(insns);
            if (left)
                return -EFAULT;
        }
        // A device-bound program's image is the driver's, with the device's namespace.
        if (bpf_prog_is_dev_bound(aux)) {
            // The device branch goes straight to the final copy, so the subprogram, type, line and
            // tag fields below are not filled in for such a program.
            err = bpf_prog_offload_fill_info(&info, prog);
            if (err)
                return err;
            goto done;
        }
        // When there are subprograms the compiled length is the sum over them; otherwise it is the
        // program's own.
        const u32 subprogs = aux->subprog_count;
        u32 compiled = 0;
        if (subprogs)
            for (u32 i = 0; i < subprogs; i++)
                compiled += aux->subprogs[i]->compiled_len;
        else
            compiled = prog->compiled_len;
        // The length is still reported, and the cleared address tells a caller who offered a
        // buffer that the image was withheld.
        if (compiled && info.jited_prog_len)
            info.jited_prog_insns = 0;
        info.jited_prog_len = compiled;
        // No compiled image, symbol address or length is ever disclosed.
        const u32 images = subprogs ? subprogs : 1;
        if (info.nr_jited_ksyms)
            info.jited_ksyms = 0;
        if (info.nr_jited_func_lens)
            info.jited_func_lens = 0;
        // One entry for each subprogram, or a single one for a program without any, even though
        // the addresses and lengths themselves are withheld.
        info.nr_jited_ksyms = images;
        info.nr_jited_func_lens = images;

        if (aux->btf)
            info.btf_id = btf_object_id(static_cast<const btf*>(aux->btf));
        // The same exchange as for map ids: the real count goes back, and no more records are
        // copied than both sides have.
        const u32 want_func = info.nr_func_info;
        info.nr_func_info = aux->func_info_count;
        if (want_func && aux->func_info_count &&
            user_copy_out(bpf_user_ptr(info.func_info), aux->func_info,
                          static_cast<unsigned long>(min(want_func, aux->func_info_count)) * FUNC_INFO_REC))
            return -EFAULT;
        const u32 want_line = info.nr_line_info;
        info.nr_line_info = aux->line_info_count;
        if (want_line && aux->line_info_count &&
            user_copy_out(bpf_user_ptr(info.line_info), aux->line_info,
                          static_cast<unsigned long>(min(want_line, aux->line_info_count)) * LINE_INFO_REC))
            return -EFAULT;
        // Compiled line records are counted only if their table exists; when it does, it has one
        // for each source line record.
        const u32 compiled_lines = aux->compiled_line_info ? aux->line_info_count : 0;
        if (compiled_lines && info.nr_jited_line_info)
            info.jited_line_info = 0;
        info.nr_jited_line_info = compiled_lines;

        const u32 want_tags = info.nr_prog_tags;
        info.nr_prog_tags = images;
        auto* tags = static_cast<u8 __user*>(bpf_user_ptr(info.prog_tags));
        // Tags are packed 8 bytes apart, so the third starts at byte 16. Without subprograms the
        // only tag is the program's own.
        for (u32 i = 0; i < min(want_tags, images); i++) {
            const u8* tag = subprogs ? aux->subprogs[i]->tag : prog->tag;
            if (user_copy_out(tags + 8 * i, tag, 8))
                return -EFAULT;
        }
    }

done:
    // The record goes out last, followed by the length actually used. An earlier failure may leave
    // some of the caller's arrays filled but the record itself unchanged.
    if (user_copy_out(uinfo, &info, len) || put_user(len, &uattr->info.info_len))
        return -EFAULT;
    return 0;
}

void bpf_prog_fdinfo_text(seq_file* m, filp* prog_file)
{
    const auto* prog = static_cast<const bpf_prog*>(prog_file->private_data);
    // Two hex digits for each byte and the terminator: an 8-byte tag needs 17 characters.
    char tag[2 * sizeof(prog->tag) + 1];
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < sizeof(prog->tag); i++) {
        // The high half of the byte comes first, so 0x3f is written as "3f".
        tag[2 * i] = hex[prog->tag[i] >> 4];
        tag[2 * i + 1] = hex[prog->tag[i] & 0xf];
    }
    tag[sizeof(tag) - 1] = 0;
    u64 run_time_ns, run_count;
    prog_stats_sum(prog, &run_time_ns, &run_count);
    // The memory figure is the charged page count in bytes, widened before the multiplication;
    // with 4096-byte pages, 2 pages print as 8192.
    seq_printf(m,
               "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
               "run_time_ns:\t%llu\nrun_cnt:\t%llu\n",
               prog->type, unsigned(!!(prog->flags & BPF_PROG_COMPILED)), tag,
               static_cast<unsigned long long>(prog->pages) * PAGE_SIZE, prog->aux->id,
               static_cast<unsigned long long>(run_time_ns), static_cast<unsigned long long>(run_count));
}

}  // namespace varnu
