// Program execution: the exec request record that carries one execve from the opening of the
// file to the start of the new program, the executable-format handlers and their registry,
// and the steps of exec that every format handler calls (fs/exec.cpp, fs/exec_args.cpp,
// fs/binfmt_script.cpp, fs/binfmt_elf.cpp).
//
// Until the point of no return (flush_old_exec) every failure returns to the old program
// with an error; after it (`mm_committed` set) the search loop kills the process with
// SIGSEGV.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/resource.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct filename;
struct mm_struct;
struct vm_area_struct;
struct cred;
struct module;
struct task_struct;
struct path;
struct exception_regs;
struct seq_file;

constexpr unsigned BINPRM_BUF_SIZE = 256;
// The longest argument or environment string, its NUL included (32 pages).
constexpr unsigned long MAX_ARG_STRLEN = 131072;
constexpr unsigned long MAX_ARG_STRINGS = 0x7fffffff;
// The deepest nesting of format handlers (scripts naming scripts).
constexpr unsigned BINPRM_MAX_RECURSION = 5;
// The normal and the highest stack top of a user process.
constexpr unsigned long STACK_TOP = 0xc0000000ul;
constexpr unsigned long STACK_TOP_MAX = 0xc0000000ul;
// The stack's growth reserve beyond the argument pages.
constexpr unsigned long STACK_GROWTH_RESERVE = 131072;

// interp_flags bits.
constexpr unsigned long BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;  // the file was not readable
constexpr unsigned long BINPRM_FLAGS_EXECFD = 0x2;           // AT_EXECFD is passed
constexpr unsigned long BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4;  // named by a close-on-exec fd

// binprm::unsafe bits.
constexpr int LSM_UNSAFE_SHARE = 1;
constexpr int LSM_UNSAFE_PTRACE = 2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 4;

// One exec request; zero-filled on allocation, freed by binprm_free.
struct binprm {
    vm_area_struct* stack_vma;       // the new stack while arguments are copied
    unsigned long stack_vma_pages;   // its pages already charged to the caller
    mm_struct* mm;                   // the new address space; none once installed
    unsigned long arg_top;           // lowest byte of the argument area so far (user address)
    unsigned long arg_floor;         // arg_top may not go below this
    unsigned creds_prepared : 1;     // prepare_binprm ran
    unsigned caps_raised : 1;        // the new program gains privilege
    unsigned secure_exec : 1;        // treat the new program as privileged
    unsigned mm_committed : 1;       // past the point of no return
    unsigned depth;                  // nesting of format handlers
    filp* file;                      // the file executed; write access denied while held
    struct cred* cred;                   // the new credentials under preparation
    int unsafe;                      // LSM_UNSAFE_* bits
    unsigned long personality_clear; // personality bits cleared at the point of no return
    int argc, envc;
    const char* filename;            // the name shown to tools and used for the command name
    const char* interp;              // the file really executed (differs for scripts)
    unsigned long interp_flags;      // BINPRM_FLAGS_*
    unsigned interp_data;            // the descriptor of AT_EXECFD
    unsigned long loader_addr;       // a loader-specific string on the new stack, or 0
    unsigned long exec_addr;         // the copied file name on the new stack (AT_EXECFN)
    rlimit stack_limit;              // the caller's stack limit, applied at finalize_exec
    char buf[BINPRM_BUF_SIZE];       // the first bytes of `file`, zero-filled past its end
};

// One executable format. The registry links it; a module reference is held around calls.
struct binfmt {
    list_head lh;
    module* owner;
    int (*load_program)(binprm* bprm);
    int (*load_library)(filp* file);
    int (*write_core)(void* cprm);
    unsigned long core_min_size;
};

// ---- the registry and the search (fs/exec.cpp) ----
void __register_binfmt(binfmt* fmt, bool insert);
inline void register_binfmt(binfmt* fmt) { __register_binfmt(fmt, false); }
inline void insert_binfmt(binfmt* fmt) { __register_binfmt(fmt, true); }
void unregister_binfmt(binfmt* fmt);
[[nodiscard]] int search_binary_handler(binprm* bprm);

// ---- the built-in formats ----
[[nodiscard]] int script_load_program(binprm* bprm);
[[nodiscard]] int elf_load_program(binprm* bprm);
extern binfmt script_format;
extern binfmt elf_format;

// ---- the steps a format handler calls, in its order ----
[[nodiscard]] int prepare_binprm(binprm* bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm);
[[nodiscard]] int remove_arg_zero(binprm* bprm);
[[nodiscard]] int bprm_change_interp(const char* interp, binprm* bprm);
[[nodiscard]] filp* open_exec(const char* name);
void would_dump(binprm* bprm, filp* file);
[[nodiscard]] int flush_old_exec(binprm* bprm);
void setup_new_exec(binprm* bprm);
void install_exec_creds(binprm* bprm);
[[nodiscard]] int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack);
void set_binfmt(binfmt* fmt);
void finalize_exec(binprm* bprm);

// ---- the exec calls ----
// execve (11) and execveat (362).
long sys_execve(const char __user* filename, const char __user* const __user* argv,
                const char __user* const __user* envp);
long sys_execveat(long fd, const char __user* filename, const char __user* const __user* argv,
                  const char __user* const __user* envp, long flags);
// The kernel's own entry points: the first user process and the user-mode helper. The
// vectors are kernel arrays; the caller may be a kernel thread, which leaves exec as a user
// process with the user address limit.
int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp);
[[nodiscard]] int exec_open_file_kernel(filp* file, const char* const* argv, const char* const* envp);

// ---- other services ----
char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk);
void task_comm_set(task_struct* tsk, const char* name);
// Dumpability of an address space: 0 not dumpable, 1 dumpable, 2 readable by root only.
constexpr unsigned long SUID_DUMP_DISABLE = 0;
constexpr unsigned long SUID_DUMP_USER = 1;
constexpr unsigned long SUID_DUMP_ROOT = 2;
void mm_set_dumpable(mm_struct* mm, int value);
[[nodiscard]] int mm_get_dumpable(mm_struct* mm);
extern int suid_dumpable;
[[nodiscard]] ssize_t read_code(filp* file, unsigned long addr, s64 pos, size_t len);

// kernel_read_file purposes.
enum kernel_read_file_id : int {
    READING_UNKNOWN = 0,
    READING_FIRMWARE = 1,
    READING_FIRMWARE_PREALLOC_BUFFER = 2,
    READING_MODULE = 3,
    READING_KEXEC_IMAGE = 4,
    READING_KEXEC_INITRAMFS = 5,
    READING_POLICY = 6,
    READING_X509_CERTIFICATE = 7,
};
[[nodiscard]] int kernel_read_file(filp* file, void** buf, s64* size, s64 max_size, kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_path(const char* path, void** buf, s64* size, s64 max_size,
                                             kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_fd(int fd, void** buf, s64* size, s64 max_size, kernel_read_file_id id);

// ---- the pure rules of exec, shared with the host tests ----
// The argument-space limit for a soft stack limit and the number of strings: the bytes the
// strings may take, or -E2BIG when the pointers alone do not fit.
[[nodiscard]] long exec_arg_space(unsigned long stack_soft_limit, unsigned long nstrings);
// The command name of a file name: the part after its last '/', at most 15 characters.
void exec_comm_from_name(char* comm, const char* filename);

// ---- personality (kernel/exec_domain.cpp) ----
long sys_personality(unsigned long personality);
// The one record of /proc/execdomains.
int execdomains_proc_show(seq_file* m, void* v);

}  // namespace varnu
