// The tests' own program type, number 24 (an entry the program-type tables leave empty): a
// 32-byte context of eight 32-bit words, the first four read only and the last four read and
// written, read or written whole (4 bytes) or two words at a time (8 bytes, aligned); a few
// base helpers; and a test run over the context alone. Host tests put it in the tables with
// test_prog_type_scope; the test image puts it there at boot (tests/kernel/bpf/). Free of the
// test framework, so the image compiles it too.
#pragma once

#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

constexpr u32 TEST_PROG_TYPE = 24;

struct test_prog_ctx {
    u32 word[4];  // offsets 0 to 15: read only
    u32 out[4];   // offsets 16 to 31: read and written
};
static_assert(sizeof(test_prog_ctx) == 32);
constexpr int TEST_PROG_CTX_OUT = 16;

inline const bpf_func_proto* test_prog_func_proto(s32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_HELPER_MAP_LOOKUP_ELEM:
        return &bpf_map_lookup_elem_proto;
    case BPF_HELPER_MAP_UPDATE_ELEM:
        return &bpf_map_update_elem_proto;
    case BPF_HELPER_MAP_DELETE_ELEM:
        return &bpf_map_delete_elem_proto;
    case BPF_HELPER_MAP_PUSH_ELEM:
        return &bpf_map_push_elem_proto;
    case BPF_HELPER_MAP_POP_ELEM:
        return &bpf_map_pop_elem_proto;
    case BPF_HELPER_MAP_PEEK_ELEM:
        return &bpf_map_peek_elem_proto;
    case BPF_HELPER_KTIME_GET_NS:
        return &bpf_ktime_get_ns_proto;
    case BPF_HELPER_GET_PRANDOM_U32:
        return &bpf_get_prandom_u32_proto;
    case BPF_HELPER_GET_SMP_PROCESSOR_ID:
        return &bpf_get_smp_processor_id_proto;
    default:
        return nullptr;
    }
}

inline bool test_prog_valid_access(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info*)
{
    if (size != 4 && size != 8)
        return false;
    if (off < 0 || off % size || off + size > int(sizeof(test_prog_ctx)))
        return false;
    return type != CTX_ACCESS_WRITE || off >= TEST_PROG_CTX_OUT;
}

// Runs the program `repeat` times (0: once) on the caller's context (up to 32 bytes, the rest
// zero), then writes back the last result, the average time and the context as the runs left
// it (up to the caller's ctx_size_out). A test run takes no packet.
inline int test_prog_test_run(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr)
{
    const prog_test_run_request& t = kattr->test;
    if (t.data_in || t.data_size_in || t.data_out || t.data_size_out)
        return -EINVAL;
    if (t.ctx_size_in > sizeof(test_prog_ctx))
        return -EINVAL;
    test_prog_ctx ctx = {};
    if (t.ctx_size_in && user_copy_in(&ctx, reinterpret_cast<const void __user*>(uintptr_t(t.ctx_in)), t.ctx_size_in))
        return -EFAULT;
    const u32 repeat = t.repeat ? t.repeat : 1;
    u32 ret = 0;
    const u64 start = ktime_get_ns();
    for (u32 i = 0; i < repeat; i++) {
        if (signal_pending(current))
            return -EINTR;
        rcu_read_lock();
        preempt_disable();
        ret = bpf_prog_run(prog, &ctx);
        preempt_enable();
        rcu_read_unlock();
    }
    const u64 per_run = (ktime_get_ns() - start) / repeat;
    const u32 duration = per_run > 0xffffffffull ? 0xffffffffu : u32(per_run);
    if (put_user(ret, &uattr->test.retval) || put_user(duration, &uattr->test.duration))
        return -EFAULT;
    if (t.ctx_size_out) {
        const u32 n = min(t.ctx_size_out, u32(sizeof(ctx)));
        if (user_copy_out(reinterpret_cast<void __user*>(uintptr_t(t.ctx_out)), &ctx, n) ||
            put_user(n, &uattr->test.ctx_size_out))
            return -EFAULT;
    }
    return 0;
}

inline const bpf_verifier_ops test_prog_verifier_ops = {
    .get_func_proto = test_prog_func_proto,
    .is_valid_access = test_prog_valid_access,
};

inline const bpf_prog_ops test_prog_run_ops = {
    .test_run = test_prog_test_run,
};

// The type in both tables for the scope's lifetime (err: what the install answered).
struct test_prog_type_scope {
    int err = bpf_prog_type_install(TEST_PROG_TYPE, &test_prog_verifier_ops, &test_prog_run_ops);
    test_prog_type_scope() = default;
    test_prog_type_scope(const test_prog_type_scope&) = delete;
    test_prog_type_scope& operator=(const test_prog_type_scope&) = delete;
    ~test_prog_type_scope()
    {
        if (!err)
            bpf_prog_type_remove(TEST_PROG_TYPE);
    }
};

}  // namespace varnu
