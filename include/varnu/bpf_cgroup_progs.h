// Device (15), sysctl (23) and socket-option (25) programs: the records their contexts are
// rewritten onto, the verifier tables of the three types (kernel/bpf/cgroup_prog_types.cpp)
// and the sysctl and socket-option hooks that build those records and run the effective
// arrays (kernel/bpf/cgroup_hooks.cpp). The device hook is the attach code's.
#pragma once

#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_verifier.h>
#include <varnu/jump_label.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_prog_run_array;
struct cgroup;
struct sock;
struct sysctl_header;
struct sysctl_table;

// ---- contexts as programs see them ----

// dev_access_ctx (12 bytes, read only, the kernel record itself): access word (kind in the
// low half, access mask in the high half), major, minor.
constexpr int DEV_CTX_SIZE = 12;
constexpr u32 DEV_KIND_BLOCK = 1, DEV_KIND_CHAR = 2;
constexpr u32 DEV_ACCESS_MKNOD = 1, DEV_ACCESS_READ = 2, DEV_ACCESS_WRITE = 4;

// sysctl_access_ctx (8 bytes): write flag, low 32 bits of the file position.
constexpr int SYSCTL_CTX_WRITE = 0, SYSCTL_CTX_POS = 4, SYSCTL_CTX_SIZE = 8;

// sockopt_access_ctx (40 bytes): three 8-byte pointers, then four words.
constexpr int SOCKOPT_CTX_SOCK = 0, SOCKOPT_CTX_BUF = 8, SOCKOPT_CTX_BUF_END = 16, SOCKOPT_CTX_LEVEL = 24,
              SOCKOPT_CTX_NAME = 28, SOCKOPT_CTX_LEN = 32, SOCKOPT_CTX_RESULT = 36, SOCKOPT_CTX_SIZE = 40;

// ---- the kernel records behind them ----

// Bytes of the current and new values a sysctl program sees.
constexpr u32 SYSCTL_VALUE_MAX = 4096;

struct sysctl_hook_state {
    sysctl_header* head;
    sysctl_table* table;
    char* cur_val;
    u32 cur_len;
    char* new_val;
    u32 new_len;
    int new_updated;
    int write;
    s64* ppos;
    alignas(8) u64 tmp_reg;  // a register saved by the position store's rewrite
};

// Bytes of a socket option a program sees at most.
constexpr int SOCKOPT_BUF_MAX = 4096;

struct sockopt_hook_state {
    sock* sk;
    u8* optval;
    u8* optval_end;
    s32 level;
    s32 optname;
    s32 optlen;
    s32 retval;
};

// ---- verifier tables ----

extern const bpf_verifier_ops cgroup_dev_verifier_table;
extern const bpf_verifier_ops cgroup_sysctl_verifier_table;
extern const bpf_verifier_ops cgroup_sockopt_verifier_table;
// The three types do nothing at run time outside their hooks.
extern const bpf_prog_ops cgroup_hook_prog_ops;

// The helpers every cgroup program type may call.
[[nodiscard]] const bpf_func_proto* cgroup_base_helper_proto(s32 func_id, const bpf_prog* prog);

// Sysctl helpers 101 to 104 (the context is the hook's record).
constexpr u64 SYSCTL_NAME_F_BASE = 1;
u64 bpf_sysctl_get_name(u64 ctx, u64 buf, u64 buf_len, u64 flags, u64);
u64 bpf_sysctl_get_current_value(u64 ctx, u64 buf, u64 buf_len, u64, u64);
u64 bpf_sysctl_get_new_value(u64 ctx, u64 buf, u64 buf_len, u64, u64);
u64 bpf_sysctl_set_new_value(u64 ctx, u64 buf, u64 buf_len, u64, u64);

// ---- the hooks ----

// The run functions themselves are declared with the attach code's (varnu/bpf_cgroup.h).

// The steps around the run, for the hooks and their tests. Each prepare returns 0 or the
// hook's error (then nothing is left allocated); each finish frees what prepare made, except
// a kernel buffer it hands to the caller.
// `want_value`: a program of the array reads the current value (else it is left empty).
[[nodiscard]] int sysctl_hook_prepare(sysctl_hook_state* ctx, sysctl_header* head, sysctl_table* table, int write,
                                      void __user* buf, size_t count, s64* ppos, bool want_value);
// Whether a program of the array reads the current value (under RCU).
[[nodiscard]] bool sysctl_array_reads_value(const bpf_prog_run_array* array);
[[nodiscard]] int sysctl_hook_finish(sysctl_hook_state* ctx, u32 ret, size_t* pcount, void** new_buf);
[[nodiscard]] int setsockopt_hook_prepare(sockopt_hook_state* ctx, sock* sk, int level, int optname,
                                          char __user* optval, int optlen);
[[nodiscard]] int setsockopt_hook_finish(sockopt_hook_state* ctx, u32 ret, int* level, int* optname, int* optlen,
                                         char** kernel_optval);
[[nodiscard]] int getsockopt_hook_prepare(sockopt_hook_state* ctx, sock* sk, int level, int optname,
                                          char __user* optval, int __user* optlen, int max_optlen, int retval);
[[nodiscard]] int getsockopt_hook_finish(sockopt_hook_state* ctx, u32 ret, int retval, char __user* optval,
                                         int __user* optlen);

// Device nodes (mode, device number) opened (access DEV_ACCESS_READ / _WRITE) or made
// (DEV_ACCESS_MKNOD): 0, or -EPERM when a device program of the task's group denies it.
[[nodiscard]] int __cgroup_bpf_dev_node_check(u16 mode, u32 rdev, short access);

// The hooks' entries: one test while no program is attached anywhere.
[[nodiscard]] inline int cgroup_bpf_dev_node_check(u16 mode, u32 rdev, short access)
{
    return static_key_count(&cgroup_bpf_enabled_key) > 0 ? __cgroup_bpf_dev_node_check(mode, rdev, access) : 0;
}
[[nodiscard]] inline bool cgroup_bpf_hooks_enabled() { return static_key_count(&cgroup_bpf_enabled_key) > 0; }

// The two contexts' offsets are the user records' (include/uapi/varnu/bpf.h).
static_assert(SYSCTL_CTX_WRITE == offsetof(::sysctl_access_ctx, write) &&
              SYSCTL_CTX_POS == offsetof(::sysctl_access_ctx, pos) && SYSCTL_CTX_SIZE == sizeof(::sysctl_access_ctx));
static_assert(SOCKOPT_CTX_SOCK == offsetof(::sockopt_access_ctx, sock) &&
              SOCKOPT_CTX_BUF == offsetof(::sockopt_access_ctx, buf) &&
              SOCKOPT_CTX_BUF_END == offsetof(::sockopt_access_ctx, buf_end) &&
              SOCKOPT_CTX_LEVEL == offsetof(::sockopt_access_ctx, level) &&
              SOCKOPT_CTX_NAME == offsetof(::sockopt_access_ctx, name) &&
              SOCKOPT_CTX_LEN == offsetof(::sockopt_access_ctx, len) &&
              SOCKOPT_CTX_RESULT == offsetof(::sockopt_access_ctx, result) &&
              SOCKOPT_CTX_SIZE == sizeof(::sockopt_access_ctx));

}  // namespace varnu
