// Open files: the `filp` record with its mode bits, SIGIO owner and asynchronous-notification
// entries, the operations table of open files and the I/O control block of the iterator-based
// operations, the open request that the name walk consumes, and the services of the file
// table (fs/file_table.cpp), of opening and closing (fs/open.cpp) and of fcntl's owners and
// notification lists (fs/fcntl.cpp).
//
// Every open file is one `filp`. Descriptor tables (fd_table.h) hold references to it; the last
// reference schedules the final release, which never runs in an atomic context.
#pragma once

#include <stddef.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/task_work_item.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct address_space;
struct cred;
struct dir_context;
struct file_lock;
struct filename;
struct files_table;
struct filp;
struct inode;
struct iov_iter;
struct kiocb;
struct module;
struct page;
struct pid;
struct pipe;
struct poll_table;
struct seq_file;
struct sysctl_table;
struct mount_public;
struct vm_area_struct;

// Mode bits of an open file (`f_mode`).
constexpr u32 FM_READ = 0x1;
constexpr u32 FM_WRITE = 0x2;
constexpr u32 FM_LSEEK = 0x4;
constexpr u32 FM_PREAD = 0x8;
constexpr u32 FM_PWRITE = 0x10;
constexpr u32 FM_NOCMTIME = 0x800;        // writes leave the modification and change times
constexpr u32 FM_RANDOM = 0x1000;         // random access advised: no read-ahead window
constexpr u32 FM_UNSIGNED_OFFSET = 0x2000;
constexpr u32 FM_PATH = 0x4000;           // path-only: no I/O
constexpr u32 FM_ATOMIC_POS = 0x8000;     // shared position updates take f_pos_lock
constexpr u32 FM_WRITER = 0x10000;        // holds write access on the inode and the mount
constexpr u32 FM_CAN_READ = 0x20000;
constexpr u32 FM_CAN_WRITE = 0x40000;
constexpr u32 FM_OPENED = 0x80000;        // the final release must undo the open
constexpr u32 FM_CREATED = 0x100000;
constexpr u32 FM_STREAM = 0x200000;       // no position at all
constexpr u32 FM_NONOTIFY = 0x4000000;    // also the open-flag bit of the same value
constexpr u32 FM_NOWAIT = 0x8000000;
constexpr u32 FM_NEED_UNMOUNT = 0x10000000;
constexpr u32 FM_NOACCOUNT = 0x20000000;  // not counted against file-max

// The open flags' access mode (0, 1, 2, 3) gives FM_READ, FM_WRITE, both, neither; the
// no-notify open bit carries over unchanged.
constexpr u32 open_flags_to_mode(u32 flags)
{
    return ((flags + 1) & 3) | (flags & FM_NONOTIFY);
}

// The read-ahead window of an open file, owned by the read-ahead code.
struct file_ra_state {
    u32 start;       // first page of the current window
    u32 size;        // pages in the window
    u32 async_size;  // the marker sits this many pages before the window's end
    u32 ra_pages;    // largest window; 0 disables read-ahead
    u32 mmap_miss;   // fault misses
    s64 prev_pos;    // where the previous read ended; all ones when none
};

// Owner types of `file_owner::pid_type`.
enum pid_owner_type : s32 {
    OWNER_THREAD = 0,
    OWNER_PROCESS = 1,
    OWNER_GROUP = 2,
};

// The SIGIO owner of an open file. The fields change under owner_lock with interrupts off,
// since kill_fasync runs from interrupt handlers. (A read-write lock on a multi-processor
// build; one spinlock here.)
struct file_owner {
    spinlock owner_lock;
    struct pid* pid;   // a reference is held; null = no owner
    s32 pid_type;      // pid_owner_type
    kuid_t uid;        // real uid of the task that set the owner
    kuid_t euid;       // its effective uid
    s32 signum;        // signal sent instead of SIGIO; 0 = plain SIGIO
};

constexpr u32 FASYNC_MAGIC = 0x4601;

// One file on one driver's notification list. Lists are read under RCU; removal clears
// fa_file under fa_lock first and frees the entry after a grace period.
struct fasync_entry {
    spinlock fa_lock;    // guards fa_fd and fa_file (interrupts off while held)
    u32 magic;           // FASYNC_MAGIC
    s32 fa_fd;           // descriptor reported in the signal
    fasync_entry* fa_next;
    filp* fa_file;       // null once the entry is being removed
    rcu_head fa_rcu;
};

// Reasons of send_sigio_to_owner and kill_fasync, and their signal bands.
enum sigio_reason : s32 {
    SIGIO_INPUT = 1,
    SIGIO_OUTPUT = 2,
    SIGIO_MESSAGE = 3,
    SIGIO_ERROR = 4,
    SIGIO_PRIORITY = 5,
    SIGIO_HANGUP = 6,
};

// An open file. The field order is the contract for code that embeds or inspects it.
struct filp {
    union {
        llist_link list_link;          // on the delayed-release list
        rcu_head rcu;          // the free after a grace period
        task_work_item work;  // the final release run on return to user space
    } f_release;
    path f_path;                      // references on both once opened
    inode* f_inode;                   // the dentry's inode, cached at open
    const struct file_operations* f_op;  // holds a reference on the table's module
    spinlock f_lock;                  // f_flags changes and the poll links
    s32 f_write_hint;                 // 0 = not set
    atomic_t f_count;
    u32 f_flags;                      // open flags, creation-only ones cleared after open
    u32 f_mode;                       // FM_*
    mutex f_pos_lock;                 // "&f->f_pos_lock"
    s64 f_pos;
    file_owner f_owner;
    const cred* f_cred;               // the opener's; a reference is held
    file_ra_state f_ra;
    u64 f_version;                    // zeroed whenever a seek changes the position
    void* private_data;               // the driver's or file system's
    list_head f_ep_links;             // epoll registrations watching this file
    list_head f_tfile_llink;          // epoll's loop checks
    address_space* f_mapping;         // normally the inode's
    errseq_word f_wb_err;             // writeback-error sample taken at open

    filp() = default;
    NONCOPYABLE(filp);
};

// The operations of open files: a constant table per driver or file system. Every slot may be
// empty. Positions are signed 64-bit.
struct file_operations {
    module* owner;
    s64 (*llseek)(filp* file, s64 offset, int whence);
    ssize_t (*read)(filp* file, char __user* buf, size_t count, s64* pos);
    ssize_t (*write)(filp* file, const char __user* buf, size_t count, s64* pos);
    ssize_t (*read_iter)(kiocb* iocb, iov_iter* to);
    ssize_t (*write_iter)(kiocb* iocb, iov_iter* from);
    int (*iopoll)(kiocb* iocb, bool spin);
    int (*iterate)(filp* file, dir_context* ctx);         // under the exclusive directory lock
    int (*iterate_shared)(filp* file, dir_context* ctx);  // under the shared directory lock
    unsigned (*poll)(filp* file, poll_table* wait);
    long (*unlocked_ioctl)(filp* file, unsigned cmd, unsigned long arg);
    long (*compat_ioctl)(filp* file, unsigned cmd, unsigned long arg);  // never called here
    int (*mmap)(filp* file, vm_area_struct* vma);
    unsigned long mmap_supported_flags;  // a word, not a function
    int (*open)(inode* inode, filp* file);
    int (*flush)(filp* file, files_table* owner);
    int (*release)(inode* inode, filp* file);  // result ignored
    int (*fsync)(filp* file, s64 start, s64 end, int datasync);
    int (*fasync)(int fd, filp* file, int on);  // fd -1 leaves every list
    int (*lock)(filp* file, int cmd, file_lock* fl);
    ssize_t (*sendpage)(filp* file, page* page, int offset, size_t size, s64* pos, int more);
    unsigned long (*get_unmapped_area)(filp* file, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*check_flags)(int flags);
    int (*flock)(filp* file, int cmd, file_lock* fl);
    ssize_t (*splice_write)(pipe* pipe, filp* out, s64* pos, size_t len, unsigned flags);
    ssize_t (*splice_read)(filp* in, s64* pos, pipe* pipe, size_t len, unsigned flags);
    int (*setlease)(filp* file, long arg, file_lock** lease, void** priv);
    long (*fallocate)(filp* file, int mode, s64 offset, s64 len);
    void (*show_fdinfo)(seq_file* m, filp* file);
    ssize_t (*copy_file_range)(filp* in, s64 pos_in, filp* out, s64 pos_out, size_t len,
                               unsigned flags);
    s64 (*remap_file_range)(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len,
                            unsigned remap_flags);
    int (*fadvise)(filp* file, s64 offset, s64 len, int advice);
};
IMAGE_LAYOUT_ASSERT(sizeof(file_operations) == 32 * sizeof(void*));

// Request flags of a kiocb.
constexpr u32 KI_APPEND = 0x2;
constexpr u32 KI_DIRECT = 0x4;
constexpr u32 KI_HIPRI = 0x8;
constexpr u32 KI_DSYNC = 0x10;
constexpr u32 KI_SYNC = 0x20;
constexpr u32 KI_NOWAIT = 0x80;

// One iterator-based request; on the caller's stack for synchronous calls.
struct kiocb {
    filp* ki_filp;
    s64 ki_pos;                                     // updated by the operation
    void (*ki_complete)(kiocb* iocb, long res, long res2);  // null = synchronous
    void* private_;                                 // owned by the operation
    u32 ki_flags;                                   // KI_*
    u16 ki_hint;
    u16 ki_ioprio;
    u32 ki_cookie;
};

// The open flags a user open keeps (the rest, O_CLOEXEC and OF_EXEC included, are dropped).
constexpr u32 VALID_OPEN_FLAGS = 0x77ffc3;

// An open built from the flags of open, openat or creat, handed to the name walk.
struct open_request {
    s32 open_flag;      // the validated open flags
    u16 mode;           // mode of a created file; 0 without O_CREAT or OF_TMPFILE
    s32 acc_mode;       // PERM_READ, PERM_WRITE, PERM_APPEND
    s32 intent;         // WALK_OPEN, WALK_CREATE, WALK_EXCL
    s32 lookup_flags;   // WALK_FOLLOW, WALK_DIRECTORY
};

// The system-wide counters of open files, shown in /proc/sys/fs.
struct files_stat_record {
    unsigned long nr_files;       // refreshed from the live count when "file-nr" is read
    unsigned long nr_free_files;  // always 0
    unsigned long max_files;      // file-max; 8192 until start-up sizes it
};
extern files_stat_record files_stat;
extern int sysctl_nr_open;        // "nr_open": 0x100000

// References to open files.
filp* get_file(filp* f);
// Fails on a file whose count already reached zero.
[[nodiscard]] bool get_file_rcu(filp* f);
void fput(filp* f);
void put_file_refs(filp* f, unsigned refs);
void fput_sync(filp* f);  // kernel threads only
void flush_delayed_fput();

// The file table.
[[nodiscard]] filp* alloc_filp_record(u32 flags, const cred* cred);
[[nodiscard]] filp* alloc_filp(u32 flags, const cred* cred);
[[nodiscard]] filp* alloc_filp_noaccount(u32 flags, const cred* cred);
[[nodiscard]] filp* alloc_file_for_path(const path* p, u32 flags, const file_operations* fops);
[[nodiscard]] filp* alloc_file_pseudo(inode* inode, mount_public* mnt, const char* name, u32 flags,
                                      const file_operations* fops);
[[nodiscard]] filp* clone_open_file(filp* base, u32 flags, const file_operations* fops);
unsigned long get_max_files();
// The live count of open files counted against file-max.
s64 get_nr_files();
// Sets FM_CAN_READ and FM_CAN_WRITE from the access mode and the operations table.
void file_set_can_io(filp* file);
void files_init();
void files_maxfiles_init();
// The /proc/sys/fs entries "file-nr", "file-max" and "nr_open" (a terminated table).
extern sysctl_table fs_stat_sysctls[];

// Opening and closing.
[[nodiscard]] int build_open_request(u32 flags, u16 mode, open_request* op);
[[nodiscard]] long open_name_to_fd(int dfd, const char __user* filename, int flags, u16 mode);
// The start routine's opens by kernel name: the descriptor, or an error (-EBADF for a task
// without a descriptor table); and its duplicates of one.
[[nodiscard]] int open_name_to_fd(const char* name, int flags, int mode);
[[nodiscard]] int dup_descriptor(int fd);
[[nodiscard]] filp* filp_open(const char* filename, int flags, u16 mode);
[[nodiscard]] filp* open_file_by_name(filename* name, int flags, u16 mode);
[[nodiscard]] filp* file_open_root(dentry* root, mount_public* mnt, const char* filename, int flags,
                                   u16 mode);
[[nodiscard]] filp* dentry_open(const path* p, int flags, const cred* cred);
// Opens `p` with the caller's credentials into the reserved descriptor `fd` and drops the
// path reference: `fd`, or the error with `fd` given back.
[[nodiscard]] int dentry_open_into(unsigned fd, path* p, int flags);
[[nodiscard]] int open_path_file(const path* p, filp* file);
[[nodiscard]] filp* open_with_fake_path(const path* p, int flags, inode* inode,
                                        const cred* cred);
[[nodiscard]] int open_file_setup(filp* f, inode* inode, int (*open)(varnu::inode*, filp*));
[[nodiscard]] int finish_open(filp* file, dentry* dentry, int (*open)(inode*, filp*));
[[nodiscard]] int finish_no_open(filp* file, dentry* dentry);
int generic_file_open(inode* inode, filp* file);
int nonseekable_open(inode* inode, filp* file);
int stream_open(inode* inode, filp* file);
// The path name of an open file, written at the end of `buf`; returns a pointer to it inside
// `buf`, or an encoded error (-ENAMETOOLONG when it does not fit).
[[nodiscard]] char* file_path(filp* file, char* buf, int buflen);
int filp_close(filp* file, files_table* owner);
long sys_open(const char __user* filename, int flags, unsigned mode);
long sys_openat(int dfd, const char __user* filename, int flags, unsigned mode);
long sys_creat(const char __user* pathname, unsigned mode);
long sys_close(unsigned fd);
long sys_vhangup();

// fcntl, owners and asynchronous notification.
long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);
long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg);
[[nodiscard]] long do_fcntl_cmd(int fd, unsigned cmd, unsigned long arg, filp* filp);
[[nodiscard]] int set_status_flags(int fd, filp* filp, unsigned long arg);
void set_file_owner(filp* filp, struct pid* pid, s32 type, int force);
void __f_setown(filp* filp, struct pid* pid, s32 type, int force);
[[nodiscard]] int f_setown(filp* filp, unsigned long arg, int force);
void clear_file_owner(filp* filp);
s32 get_file_owner_pid(filp* filp);
void send_sigio_to_owner(file_owner* fown, int fd, int reason);
int send_sigurg_to_owner(file_owner* fown);
[[nodiscard]] int fasync_helper(int fd, filp* filp, int on, fasync_entry** fapp);
[[nodiscard]] fasync_entry* fasync_alloc();
void fasync_free(fasync_entry* fa);
// Under the file's f_lock and the list lock: an entry already there for the file gets the new
// descriptor and is returned; else new_entry goes to the head and null is returned.
fasync_entry* insert_fasync_entry(int fd, filp* filp, fasync_entry** fapp, fasync_entry* new_entry);
// 1 when the file's entry was taken off the list (freed after a grace period), else 0.
int remove_fasync_entry(filp* filp, fasync_entry** fapp);
void kill_fasync(fasync_entry** fp, int sig, int reason);
// Creates "fasync_cache" (the device-level initcall; host tests call it themselves).
void fcntl_cache_init();

}  // namespace varnu
