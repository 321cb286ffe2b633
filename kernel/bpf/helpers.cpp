// Helper calls that every program type may hand out: map access, the BPF spin lock, identity
// and time queries, and text-to-integer parsing, with the prototype records the verifier
// checks calls against.
//
// Helpers run inside programs, with preemption off and under RCU (their callers see to it).
// Every entry takes five 64-bit arguments and returns a 64-bit value; a pointer argument is
// an address held in the low bits, an integer result is sign-extended from 32 bits.

#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>

#include <varnu/cgroup.h>
#include <varnu/cred.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

template <typename T>
T* arg_ptr(u64 v)
{
    return reinterpret_cast<T*>(uintptr_t(v));
}

u64 ptr_result(const void* p)
{
    return u64(reinterpret_cast<uintptr_t>(p));
}

u64 int_result(int v)
{
    return u64(s64(v));
}

// The interrupt state saved by bpf_spin_lock until the matching unlock: one word for the one
// processor, which is why a program may hold only one BPF spin lock at a time.
unsigned long spin_lock_irq_state;

void spin_lock_word(u32* lock)
{
    unsigned long flags = local_irq_save();
    // Spin on plain reads and only then try the exchange, so that a contended word is not
    // written on every turn.
    for (;;) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED))
            cpu_relax();
        if (!xchg(lock, 1u))
            break;
    }
    spin_lock_irq_state = flags;
}

void spin_unlock_word(u32* lock)
{
    unsigned long flags = spin_lock_irq_state;
    smp_store_release(lock, 0u);
    local_irq_restore(flags);
}

}  // namespace

// The interpreter runs calls of this helper through a shortcut of its own that does the same
// (kernel/bpf/core.cpp, call_map_lookup): keep the two alike.
u64 bpf_map_lookup_elem(u64 map_arg, u64 key, u64, u64, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return ptr_result(map->ops->lookup(map, arg_ptr<void>(key)));
}

u64 bpf_map_update_elem(u64 map_arg, u64 key, u64 value, u64 flags, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return int_result(map->ops->update(map, arg_ptr<void>(key), arg_ptr<void>(value), flags));
}

u64 bpf_map_delete_elem(u64 map_arg, u64 key, u64, u64, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return int_result(map->ops->delete_elem(map, arg_ptr<void>(key)));
}

u64 bpf_map_push_elem(u64 map_arg, u64 value, u64 flags, u64, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return int_result(map->ops->push(map, arg_ptr<void>(value), flags));
}

u64 bpf_map_pop_elem(u64 map_arg, u64 value, u64, u64, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return int_result(map->ops->pop(map, arg_ptr<void>(value)));
}

u64 bpf_map_peek_elem(u64 map_arg, u64 value, u64, u64, u64)
{
    bpf_map* map = arg_ptr<bpf_map>(map_arg);
    return int_result(map->ops->peek(map, arg_ptr<void>(value)));
}

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64)
{
    return ktime_get_mono_fast_ns();
}

u64 bpf_get_prandom_u32(u64, u64, u64, u64, u64)
{
    return bpf_helper_rnd_next();
}

u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64)
{
    return u64(smp_processor_id());
}

u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64)
{
    return 0;  // one memory node
}

u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64)
{
    task_struct* task = current;
    if (!task)
        return int_result(-EINVAL);
    const cred* c = current_cred();
    u64 uid = from_kuid(&init_user_ns, c->uid);
    u64 gid = from_kgid(&init_user_ns, c->gid);
    return gid << 32 | uid;
}

u64 bpf_get_current_cgroup_id(u64, u64, u64, u64, u64)
{
    rcu_read_lock();
    cgroup* cgrp = task_dfl_cgroup(current);
    kernfs_node* kn = cgrp ? cgrp->kn : nullptr;
    u64 id = kn ? kernfs_node_id(kn) : 0;
    rcu_read_unlock();
    return id;
}

u64 bpf_spin_lock(u64 lock, u64, u64, u64, u64)
{
    spin_lock_word(arg_ptr<u32>(lock));
    return 0;
}

u64 bpf_spin_unlock(u64 lock, u64, u64, u64, u64)
{
    spin_unlock_word(arg_ptr<u32>(lock));
    return 0;
}

void bpf_map_copy_value_locked(bpf_map* map, void* dst, const void* src, bool lock_in_src)
{
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    preempt_disable();
    if (map->spin_lock_off < 0) {
        // No lock word to take: the copy is only kept from interleaving with interrupts.
        irq_save_guard irq;
        memcpy(d, s, map->value_size);
    } else {
        // The chosen value's lock word is taken, whichever side it is on; both lock words stay
        // as they are and only the bytes around them move.
        u32 off = u32(map->spin_lock_off);
        auto* lock = reinterpret_cast<u32*>((lock_in_src ? const_cast<u8*>(s) : d) + off);
        spin_lock_word(lock);
        memcpy(d, s, off);
        memcpy(d + off + BPF_SPIN_LOCK_SIZE, s + off + BPF_SPIN_LOCK_SIZE, map->value_size - off - BPF_SPIN_LOCK_SIZE);
        spin_unlock_word(lock);
    }
    preempt_enable();
}

// At most 63 characters after the white space and the sign are looked at, so the buffer need
// not end in a NUL.
int bpf_strtox_parse(const char* buf, size_t buf_len, u64 flags, u64* res, bool* negative)
{
    if (!buf || !buf_len)
        return -EINVAL;
    unsigned base = unsigned(flags & STRTOX_BASE_MASK);
    if ((flags & ~u64(STRTOX_BASE_MASK)) || (base != 0 && base != 8 && base != 10 && base != 16))
        return -EINVAL;

    size_t at = 0;
    while (at < buf_len && isspace(static_cast<unsigned char>(buf[at])))
        at++;
    *negative = at < buf_len && buf[at] == '-';
    if (*negative)
        at++;
    if (at >= buf_len)
        return -EINVAL;

    char str[64];
    size_t n = min<size_t>(buf_len - at, sizeof(str) - 1);
    memcpy(str, buf + at, n);
    str[n] = '\0';
    const char* digits = integer_text_base_prefix(str, &base);
    unsigned parsed = parse_integer_digits(digits, base, PARSE_INTEGER_NO_LIMIT, res);
    if (parsed & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (!parsed)
        return -EINVAL;
    return int(at + size_t(digits - str) + parsed);
}

namespace {

// The 32-bit longs of this machine that a parsed magnitude and sign give, or an error.
int signed_long(u64 mag, bool negative, u32* out)
{
    s64 value;
    if (negative) {
        // More than 2^63 has no signed negation.
        if (s64(0 - mag) > 0)
            return -ERANGE;
        value = s64(0 - mag);
    } else {
        if (s64(mag) < 0)
            return -ERANGE;
        value = s64(mag);
    }
    if (value != s64(s32(value)))
        return -ERANGE;
    *out = u32(s32(value));
    return 0;
}

int unsigned_long(u64 mag, bool negative, u32* out)
{
    if (negative)
        return -EINVAL;
    if (mag != u64(u32(mag)))
        return -ERANGE;
    *out = u32(mag);
    return 0;
}

u64 strtox_helper(u64 buf, u64 buf_len, u64 flags, u64 res, int (*to_long)(u64, bool, u32*))
{
    u64 mag;
    bool negative;
    int consumed = bpf_strtox_parse(arg_ptr<const char>(buf), size_t(buf_len), flags, &mag, &negative);
    if (consumed < 0)
        return int_result(consumed);
    u32 out;
    if (int err = to_long(mag, negative, &out))
        return int_result(err);
    // The long of this machine is 32 bits: the first four bytes of the 8-byte slot.
    memcpy(arg_ptr<void>(res), &out, sizeof(out));
    return int_result(consumed);
}

}  // namespace

u64 bpf_strtol(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
    return strtox_helper(buf, buf_len, flags, res, signed_long);
}

u64 bpf_strtoul(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
    return strtox_helper(buf, buf_len, flags, res, unsigned_long);
}

// ---- Prototype records ---------------------------------------------------------------------

namespace {

constexpr bpf_func_proto proto(bpf_helper_fn entry, bool packet_access, bpf_result_kind result,
                               bpf_arg_kind a1 = ARG_NONE, bpf_arg_kind a2 = ARG_NONE,
                               bpf_arg_kind a3 = ARG_NONE, bpf_arg_kind a4 = ARG_NONE)
{
    return bpf_func_proto{entry, packet_access, result, {a1, a2, a3, a4, ARG_NONE}};
}

}  // namespace

const bpf_func_proto bpf_map_lookup_elem_proto =
    proto(bpf_map_lookup_elem, true, RET_MAP_VALUE_OR_NULL, ARG_MAP_PTR, ARG_MAP_KEY);
const bpf_func_proto bpf_map_update_elem_proto =
    proto(bpf_map_update_elem, true, RET_INT, ARG_MAP_PTR, ARG_MAP_KEY, ARG_MAP_VALUE, ARG_ANY);
const bpf_func_proto bpf_map_delete_elem_proto =
    proto(bpf_map_delete_elem, true, RET_INT, ARG_MAP_PTR, ARG_MAP_KEY);
const bpf_func_proto bpf_map_push_elem_proto =
    proto(bpf_map_push_elem, true, RET_INT, ARG_MAP_PTR, ARG_MAP_VALUE, ARG_ANY);
const bpf_func_proto bpf_map_pop_elem_proto =
    proto(bpf_map_pop_elem, false, RET_INT, ARG_MAP_PTR, ARG_UNINIT_MAP_VALUE);
const bpf_func_proto bpf_map_peek_elem_proto =
    proto(bpf_map_peek_elem, false, RET_INT, ARG_MAP_PTR, ARG_UNINIT_MAP_VALUE);
const bpf_func_proto bpf_ktime_get_ns_proto = proto(bpf_ktime_get_ns, false, RET_INT);
const bpf_func_proto bpf_get_prandom_u32_proto = proto(bpf_get_prandom_u32, false, RET_INT);
const bpf_func_proto bpf_get_smp_processor_id_proto = proto(bpf_get_smp_processor_id, false, RET_INT);
const bpf_func_proto bpf_get_numa_node_id_proto = proto(bpf_get_numa_node_id, false, RET_INT);
const bpf_func_proto bpf_get_current_uid_gid_proto = proto(bpf_get_current_uid_gid, false, RET_INT);
const bpf_func_proto bpf_get_current_cgroup_id_proto = proto(bpf_get_current_cgroup_id, false, RET_INT);
const bpf_func_proto bpf_spin_lock_proto = proto(bpf_spin_lock, false, RET_NONE, ARG_SPIN_LOCK);
const bpf_func_proto bpf_spin_unlock_proto = proto(bpf_spin_unlock, false, RET_NONE, ARG_SPIN_LOCK);
const bpf_func_proto bpf_strtol_proto =
    proto(bpf_strtol, false, RET_INT, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_LONG_PTR);
const bpf_func_proto bpf_strtoul_proto =
    proto(bpf_strtoul, false, RET_INT, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_LONG_PTR);

}  // namespace varnu
