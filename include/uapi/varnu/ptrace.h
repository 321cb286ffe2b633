/* Process tracing as user space sees it: the requests of ptrace(), the options and events,
 * and the records the requests exchange. Shared with usr/. */
#ifndef _UAPI_VARNU_PTRACE_H
#define _UAPI_VARNU_PTRACE_H

#ifdef __cplusplus
#include <varnu/types.h>
namespace varnu {
/* Enumerators in the kernel's namespace, so that no C library's macros of the same spelling
 * change them. */
enum : long {
    PTRACE_TRACEME = 0,
    PTRACE_PEEKTEXT = 1,
    PTRACE_PEEKDATA = 2,
    PTRACE_PEEKUSR = 3,
    PTRACE_POKETEXT = 4,
    PTRACE_POKEDATA = 5,
    PTRACE_POKEUSR = 6,
    PTRACE_CONT = 7,
    PTRACE_KILL = 8,
    PTRACE_SINGLESTEP = 9,
    PTRACE_GETREGS = 12,
    PTRACE_SETREGS = 13,
    PTRACE_GETFPREGS = 14,
    PTRACE_SETFPREGS = 15,
    PTRACE_ATTACH = 16,
    PTRACE_DETACH = 17,
    PTRACE_GETEVRREGS = 20,
    PTRACE_SETEVRREGS = 21,
    PTRACE_SYSCALL = 24,
    PTRACE_GET_DEBUGREG = 25,
    PTRACE_SET_DEBUGREG = 26,
    PTRACE_SYSEMU = 29,
    PTRACE_SYSEMU_SINGLESTEP = 30,
    PPC_PTRACE_DELHWDEBUG = 0x87,
    PPC_PTRACE_SETHWDEBUG = 0x88,
    PPC_PTRACE_GETHWDBGINFO = 0x89,
    PTRACE_SINGLEBLOCK = 256,
    PTRACE_SETOPTIONS = 0x4200,
    PTRACE_GETEVENTMSG = 0x4201,
    PTRACE_GETSIGINFO = 0x4202,
    PTRACE_SETSIGINFO = 0x4203,
    PTRACE_GETREGSET = 0x4204,
    PTRACE_SETREGSET = 0x4205,
    PTRACE_SEIZE = 0x4206,
    PTRACE_INTERRUPT = 0x4207,
    PTRACE_LISTEN = 0x4208,
    PTRACE_PEEKSIGINFO = 0x4209,
    PTRACE_GETSIGMASK = 0x420a,
    PTRACE_SETSIGMASK = 0x420b,
    PTRACE_SECCOMP_GET_FILTER = 0x420c,
    PTRACE_SECCOMP_GET_METADATA = 0x420d,
    PTRACE_GET_SYSCALL_INFO = 0x420e,
};

enum : unsigned {
    /* Options (SETOPTIONS, SEIZE). */
    PTRACE_O_TRACESYSGOOD = 0x1,
    PTRACE_O_TRACEFORK = 0x2,
    PTRACE_O_TRACEVFORK = 0x4,
    PTRACE_O_TRACECLONE = 0x8,
    PTRACE_O_TRACEEXEC = 0x10,
    PTRACE_O_TRACEVFORKDONE = 0x20,
    PTRACE_O_TRACEEXIT = 0x40,
    PTRACE_O_TRACESECCOMP = 0x80,
    PTRACE_O_EXITKILL = 0x100000,
    PTRACE_O_SUSPEND_SECCOMP = 0x200000,
    PTRACE_O_MASK = 0x3000ff,

    /* Events: SIGTRAP | event << 8 in a stop's status. */
    PTRACE_EVENT_FORK = 1,
    PTRACE_EVENT_VFORK = 2,
    PTRACE_EVENT_CLONE = 3,
    PTRACE_EVENT_EXEC = 4,
    PTRACE_EVENT_VFORK_DONE = 5,
    PTRACE_EVENT_EXIT = 6,
    PTRACE_EVENT_SECCOMP = 7,
    PTRACE_EVENT_STOP = 128,

    /* PEEKSIGINFO flags. */
    PTRACE_PEEKSIGINFO_SHARED = 1,

    /* GET_SYSCALL_INFO operations. */
    PTRACE_SYSCALL_INFO_NONE = 0,
    PTRACE_SYSCALL_INFO_ENTRY = 1,
    PTRACE_SYSCALL_INFO_EXIT = 2,
    PTRACE_SYSCALL_INFO_SECCOMP = 3,

    /* hw_breakpoint_request trigger types, address modes and feature bits. */
    PPC_BREAKPOINT_TRIGGER_EXECUTE = 0x1,
    PPC_BREAKPOINT_TRIGGER_READ = 0x2,
    PPC_BREAKPOINT_TRIGGER_WRITE = 0x4,
    PPC_BREAKPOINT_MODE_EXACT = 0x0,
    PPC_BREAKPOINT_MODE_RANGE_INCLUSIVE = 0x1,
    PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE = 0x2,
    PPC_BREAKPOINT_MODE_MASK = 0x3,
    PPC_BREAKPOINT_CONDITION_NONE = 0x0,
};

/* PEEKSIGINFO's arguments. */
struct ptrace_peeksiginfo_args {
    u64 off;
    u32 flags;
    s32 nr;
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16);

/* GET_SYSCALL_INFO's record (88 bytes at most; big-endian words). */
struct ptrace_syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
            u32 reserved;  /* the union's 64-bit alignment, spelled out for every ABI */
        } seccomp;
    };
};
static_assert(sizeof(ptrace_syscall_info) == 88);

/* The hardware debug facilities (GETHWDBGINFO) and a breakpoint request (SETHWDEBUG). */
struct hw_debug_info {
    u32 version;
    u32 num_instruction_bps;
    u32 num_data_bps;
    u32 num_condition_regs;
    u32 data_bp_alignment;
    u32 sizeof_condition;
    u64 features;
};
static_assert(sizeof(hw_debug_info) == 32);

struct ppc_hw_breakpoint {
    u32 version;
    u32 trigger_type;
    u32 addr_mode;
    u32 condition_mode;
    u64 addr;
    u64 addr2;
    u64 condition_value;
};
static_assert(sizeof(ppc_hw_breakpoint) == 40);

}  // namespace varnu
#endif

/* The architecture value of system-call information (the ELF machine of PowerPC). */
#define VARNU_AUDIT_ARCH_PPC 0x14

#endif
