// The device, sysctl and socket-option program types as the verifier sees them: the helpers
// they may call, the context accesses they may make and how those become accesses of the
// hook's own record; and the four sysctl helpers, which read that record.
//
// The device context is the hook's record itself (no rewrite). The sysctl and socket-option
// contexts are rewritten onto sysctl_hook_state and sockopt_hook_state; their 8-byte pointer
// fields are loaded as this machine's pointers, which clears the register's high half on the
// 32-bit machine.
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

namespace varnu {

namespace {

using namespace bpf_asm;

constexpr u8 SZ_PTR = sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W;

constexpr u32 size_bytes(u8 code)
{
    switch (code & 0x18) {
    case BPF_SZ_B: return 1;
    case BPF_SZ_H: return 2;
    case BPF_SZ_W: return 4;
    default: return 8;
    }
}

// The byte offset of the low `size` bytes of a 64-bit value in memory.
constexpr s16 low_bytes_of_u64(u32 size) { return cpu_is_big_endian ? s16(8 - size) : 0; }

bool base_access_ok(int off, int size, int ctx_size)
{
    return off >= 0 && size > 0 && off + size <= ctx_size && off % size == 0;
}

// ---- helpers ----

const bpf_func_proto* cgroup_dev_helper_proto(s32 func_id, const bpf_prog* prog)
{
    return cgroup_base_helper_proto(func_id, prog);
}

constexpr bpf_func_proto sysctl_proto(bpf_helper_fn fn, bpf_arg_kind a2, bpf_arg_kind a3, bpf_arg_kind a4 = ARG_NONE)
{
    return bpf_func_proto{fn, false, RET_INT, {ARG_CTX, a2, a3, a4, ARG_NONE}};
}

const bpf_func_proto sysctl_get_name_proto = sysctl_proto(bpf_sysctl_get_name, ARG_MEM, ARG_SIZE, ARG_ANY);
const bpf_func_proto sysctl_get_current_value_proto =
    sysctl_proto(bpf_sysctl_get_current_value, ARG_UNINIT_MEM, ARG_SIZE);
const bpf_func_proto sysctl_get_new_value_proto = sysctl_proto(bpf_sysctl_get_new_value, ARG_UNINIT_MEM, ARG_SIZE);
const bpf_func_proto sysctl_set_new_value_proto = sysctl_proto(bpf_sysctl_set_new_value, ARG_MEM, ARG_SIZE);

const bpf_func_proto* cgroup_sysctl_helper_proto(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_SYSCTL_GET_NAME: return &sysctl_get_name_proto;
    case BPF_HELPER_SYSCTL_GET_CURRENT_VALUE:
        // The hook reads the current value (the handler run once more) only for programs
        // that can see it.
        if (prog)
            prog->aux->reads_sysctl_value = 1;
        return &sysctl_get_current_value_proto;
    case BPF_HELPER_SYSCTL_GET_NEW_VALUE: return &sysctl_get_new_value_proto;
    case BPF_HELPER_SYSCTL_SET_NEW_VALUE: return &sysctl_set_new_value_proto;
    case BPF_HELPER_STRTOL: return &bpf_strtol_proto;
    case BPF_HELPER_STRTOUL: return &bpf_strtoul_proto;
    default: return cgroup_base_helper_proto(func_id, prog);
    }
}

const bpf_func_proto* cgroup_sockopt_helper_proto(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    // Neither the TCP socket view nor socket storage is offered to this type.
    case BPF_HELPER_TCP_SOCK:
    case BPF_HELPER_SK_STORAGE_GET:
    case BPF_HELPER_SK_STORAGE_DELETE:
        return nullptr;
    default: return cgroup_base_helper_proto(func_id, prog);
    }
}

// ---- device ----

bool cgroup_dev_ctx_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    if (type == CTX_ACCESS_WRITE || !base_access_ok(off, size, DEV_CTX_SIZE))
        return false;
    if (off < 4) {
        if (size != 1 && size != 2 && size != 4)
            return false;
        info->field_bytes = 4;
        return true;
    }
    return size == 4;
}

// ---- sysctl ----

bool cgroup_sysctl_ctx_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    if (!base_access_ok(off, size, SYSCTL_CTX_SIZE))
        return false;
    if (off < SYSCTL_CTX_POS) {
        if (type == CTX_ACCESS_WRITE || (size != 1 && size != 2 && size != 4))
            return false;
        info->field_bytes = 4;
        return true;
    }
    if (type == CTX_ACCESS_WRITE)
        return size == 4;
    if (size != 1 && size != 2 && size != 4)
        return false;
    // A narrower read of the position is taken out of the whole word, so that every byte
    // offset reads its own byte.
    info->field_bytes = 4;
    return true;
}

#define HOOK_FIELD(rec, f) s16(offsetof(rec, f))

u32 cgroup_sysctl_ctx_rewrite(ctx_access_type type, const bpf_insn* insn, bpf_insn* buf, bpf_prog*, u32* target_size)
{
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    const u8 size = insn->code & 0x18;
    bpf_insn* p = buf;
    switch (insn->off) {
    case SYSCTL_CTX_WRITE:
        *p++ = ldx_mem(size, dst, src, HOOK_FIELD(sysctl_hook_state, write));
        break;
    case SYSCTL_CTX_POS:
        if (type == CTX_ACCESS_WRITE) {
            // No register is free: one is saved in the record around the store.
            u8 tmp = BPF_R9;
            if (dst == tmp || src == tmp)
                tmp = BPF_R8;
            if (dst == tmp || src == tmp)
                tmp = BPF_R7;
            *p++ = stx_mem(BPF_SZ_DW, dst, tmp, HOOK_FIELD(sysctl_hook_state, tmp_reg));
            *p++ = ldx_mem(SZ_PTR, tmp, dst, HOOK_FIELD(sysctl_hook_state, ppos));
            *p++ = stx_mem(BPF_SZ_W, tmp, src, low_bytes_of_u64(4));
            *p++ = ldx_mem(BPF_SZ_DW, tmp, dst, HOOK_FIELD(sysctl_hook_state, tmp_reg));
        } else {
            *p++ = ldx_mem(SZ_PTR, dst, src, HOOK_FIELD(sysctl_hook_state, ppos));
            *p++ = ldx_mem(size, dst, dst, low_bytes_of_u64(size_bytes(insn->code)));
        }
        break;
    default:
        return 0;
    }
    *target_size = 4;
    return u32(p - buf);
}

// ---- socket options ----

bool cgroup_sockopt_ctx_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    if (off < 0 || off >= SOCKOPT_CTX_SIZE || size <= 0 || off % size)
        return false;
    const u32 attach = prog->expected_attach_type;
    if (type == CTX_ACCESS_WRITE) {
        switch (off) {
        case SOCKOPT_CTX_LEVEL:
        case SOCKOPT_CTX_NAME: return size == 4 && attach == CG_ATTACH_SETSOCKOPT;
        case SOCKOPT_CTX_LEN: return size == 4;
        case SOCKOPT_CTX_RESULT: return size == 4 && attach == CG_ATTACH_GETSOCKOPT;
        default: return false;
        }
    }
    switch (off) {
    case SOCKOPT_CTX_SOCK:
        if (size != 8)
            return false;
        info->result_type = REG_SOCK;
        return true;
    case SOCKOPT_CTX_BUF:
        if (size != 8)
            return false;
        info->result_type = REG_PKT;
        return true;
    case SOCKOPT_CTX_BUF_END:
        if (size != 8)
            return false;
        info->result_type = REG_PKT_END;
        return true;
    case SOCKOPT_CTX_RESULT: return size == 4 && attach == CG_ATTACH_GETSOCKOPT;
    default: return size == 4;  // a word the rewrite does not know is refused there
    }
}

u32 cgroup_sockopt_prologue(bpf_insn*, bool, const bpf_prog*)
{
    return 0;  // the buffer a program may write is zeroed by the hook
}

u32 cgroup_sockopt_ctx_rewrite(ctx_access_type type, const bpf_insn* insn, bpf_insn* buf, bpf_prog*, u32*)
{
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    auto word = [&](s16 at) {
        *buf = type == CTX_ACCESS_WRITE ? stx_mem(BPF_SZ_W, dst, src, at) : ldx_mem(BPF_SZ_W, dst, src, at);
        return 1u;
    };
    switch (insn->off) {
    case SOCKOPT_CTX_SOCK: *buf = ldx_mem(SZ_PTR, dst, src, HOOK_FIELD(sockopt_hook_state, sk)); return 1;
    case SOCKOPT_CTX_BUF: *buf = ldx_mem(SZ_PTR, dst, src, HOOK_FIELD(sockopt_hook_state, optval)); return 1;
    case SOCKOPT_CTX_BUF_END: *buf = ldx_mem(SZ_PTR, dst, src, HOOK_FIELD(sockopt_hook_state, optval_end)); return 1;
    case SOCKOPT_CTX_LEVEL: return word(HOOK_FIELD(sockopt_hook_state, level));
    case SOCKOPT_CTX_NAME: return word(HOOK_FIELD(sockopt_hook_state, optname));
    case SOCKOPT_CTX_LEN: return word(HOOK_FIELD(sockopt_hook_state, optlen));
    case SOCKOPT_CTX_RESULT: return word(HOOK_FIELD(sockopt_hook_state, retval));
    default: return 0;
    }
}

#undef HOOK_FIELD

// ---- the sysctl helpers' steps ----

sysctl_hook_state* hook_of(u64 ctx) { return reinterpret_cast<sysctl_hook_state*>(uintptr_t(ctx)); }
char* buf_of(u64 buf) { return reinterpret_cast<char*>(uintptr_t(buf)); }

// Writes the directories holding `dir` (itself last) at *pos: each name, then a slash unless
// nothing was written yet. 0 or the first copy's -E2BIG.
int write_dir_path(const sysctl_dir* dir, char* buf, size_t buf_len, size_t* pos)
{
    if (!dir)
        return 0;
    if (int err = write_dir_path(dir->header.parent, buf, buf_len, pos))
        return err;
    const char* name = dir->header.table ? dir->header.table[0].procname : nullptr;
    ssize_t n = strscpy(buf + *pos, name ? name : "", buf_len - *pos);
    if (n < 0)
        return int(n);
    *pos += size_t(n);
    if (*pos) {
        n = strscpy(buf + *pos, "/", buf_len - *pos);
        if (n < 0)
            return int(n);
        *pos += size_t(n);
    }
    return 0;
}

// The value text into a buffer the program did not initialise: copied and the rest zeroed,
// or the buffer zeroed when there is no text.
int sysctl_copy_value(char* dst, size_t dst_len, const char* src, size_t src_len)
{
    if (!dst)
        return -EINVAL;
    if (!dst_len)
        return -E2BIG;
    if (!src || !src_len) {
        memset(dst, 0, dst_len);
        return -EINVAL;
    }
    memcpy(dst, src, min(dst_len, src_len));
    if (dst_len > src_len) {
        memset(dst + src_len, 0, dst_len - src_len);
        return int(src_len);
    }
    dst[dst_len - 1] = '\0';
    return -E2BIG;
}

u64 int_result(int v) { return u64(s64(v)); }

}  // namespace

const bpf_func_proto* cgroup_base_helper_proto(s32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_HELPER_MAP_LOOKUP_ELEM: return &bpf_map_lookup_elem_proto;
    case BPF_HELPER_MAP_UPDATE_ELEM: return &bpf_map_update_elem_proto;
    case BPF_HELPER_MAP_DELETE_ELEM: return &bpf_map_delete_elem_proto;
    case BPF_HELPER_GET_CURRENT_UID_GID: return &bpf_get_current_uid_gid_proto;
    case BPF_HELPER_GET_CURRENT_CGROUP_ID: return &bpf_get_current_cgroup_id_proto;
    case BPF_HELPER_GET_LOCAL_STORAGE: return &bpf_get_local_storage_proto;
    case BPF_HELPER_MAP_PUSH_ELEM: return &bpf_map_push_elem_proto;
    case BPF_HELPER_MAP_POP_ELEM: return &bpf_map_pop_elem_proto;
    case BPF_HELPER_MAP_PEEK_ELEM: return &bpf_map_peek_elem_proto;
    case BPF_HELPER_TRACE_PRINTK: return capable(CAP_SYS_ADMIN) ? bpf_trace_printk_proto_absent() : nullptr;
    default: return nullptr;
    }
}

u64 bpf_sysctl_get_name(u64 ctx, u64 buf_arg, u64 buf_len, u64 flags, u64)
{
    const sysctl_hook_state* hook = hook_of(ctx);
    char* buf = buf_of(buf_arg);
    if (!buf)
        return int_result(-EINVAL);
    size_t pos = 0;
    if (!(flags & SYSCTL_NAME_F_BASE)) {
        if (!hook->head)
            return int_result(-EINVAL);
        if (int err = write_dir_path(hook->head->parent, buf, size_t(buf_len), &pos))
            return int_result(err);
    }
    ssize_t n = strscpy(buf + pos, hook->table->procname, size_t(buf_len) - pos);
    if (n < 0)
        return int_result(int(n));
    return int_result(int(pos + size_t(n)));
}

u64 bpf_sysctl_get_current_value(u64 ctx, u64 buf, u64 buf_len, u64, u64)
{
    const sysctl_hook_state* hook = hook_of(ctx);
    return int_result(sysctl_copy_value(buf_of(buf), size_t(buf_len), hook->cur_val, hook->cur_len));
}

u64 bpf_sysctl_get_new_value(u64 ctx, u64 buf, u64 buf_len, u64, u64)
{
    const sysctl_hook_state* hook = hook_of(ctx);
    if (!hook->write) {
        if (buf && buf_len)
            memset(buf_of(buf), 0, size_t(buf_len));
        return int_result(-EINVAL);
    }
    return int_result(sysctl_copy_value(buf_of(buf), size_t(buf_len), hook->new_val, hook->new_len));
}

u64 bpf_sysctl_set_new_value(u64 ctx, u64 buf, u64 buf_len, u64, u64)
{
    sysctl_hook_state* hook = hook_of(ctx);
    if (!hook->write || !hook->new_val || !hook->new_len || !buf || !buf_len)
        return int_result(-EINVAL);
    if (buf_len > SYSCTL_VALUE_MAX - 1)
        return int_result(-E2BIG);
    memcpy(hook->new_val, buf_of(buf), size_t(buf_len));
    hook->new_len = u32(buf_len);
    hook->new_updated = 1;
    return 0;
}

const bpf_verifier_ops cgroup_dev_verifier_table = {
    .get_func_proto = cgroup_dev_helper_proto,
    .is_valid_access = cgroup_dev_ctx_access_ok,
};

const bpf_verifier_ops cgroup_sysctl_verifier_table = {
    .get_func_proto = cgroup_sysctl_helper_proto,
    .is_valid_access = cgroup_sysctl_ctx_access_ok,
    .convert_ctx_access = cgroup_sysctl_ctx_rewrite,
};

const bpf_verifier_ops cgroup_sockopt_verifier_table = {
    .get_func_proto = cgroup_sockopt_helper_proto,
    .is_valid_access = cgroup_sockopt_ctx_access_ok,
    .gen_prologue = cgroup_sockopt_prologue,
    .convert_ctx_access = cgroup_sockopt_ctx_rewrite,
};

const bpf_prog_ops cgroup_hook_prog_ops = {};

}  // namespace varnu
