// The tty core: terminal drivers (`tty_driver` and its `tty_driver_ops`), the `tty_struct` of
// an open line, the file operations of the terminal nodes, hang-up and the kernel-internal open
// (drivers/tty/tty_io.cpp and its neighbours).
//
// Lock order: tty_table_mutex, then a terminal's tty lock (legacy_mutex; of a pty pair the
// master's before the slave's), then its ldisc semaphore, then termios_rwsem. The tty lock
// serialises open, release, hang-up and fasync; atomic_write_lock serialises writers and break
// sequences; pgrp, session and ctrl_status change under ctrl_lock with interrupts off.
#pragma once

#include <uapi/varnu/serial.h>
#include <uapi/varnu/termbits.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/termios.h>
#include <varnu/tty_ldisc.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct sysfs_attr_group;
using attribute_group = sysfs_attr_group;
struct cdev;
struct device;
struct device_class;
struct fasync_entry;
struct file_operations;
struct filp;
struct inode;
struct module;
struct pid;
struct proc_dir_entry;
struct seq_file;
struct sysctl_table;
struct termiox;
struct tty_driver;
struct tty_port;
struct tty_struct;

// ---- terminal drivers ----

constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_MAGIC_FREED = int(0xDEADDEAD);

// Driver flags (tty_driver::flags).
constexpr unsigned long TTY_DRV_INSTALLED = 0x01;        // set by registration
constexpr unsigned long TTY_DRV_RESET_TERMIOS = 0x02;    // no termios kept across closes
constexpr unsigned long TTY_DRV_REAL_RAW = 0x04;         // N_TTY may use real-raw receive
constexpr unsigned long TTY_DRV_DYNAMIC_DEV = 0x08;      // the driver registers its nodes
constexpr unsigned long TTY_DRV_DEVPTS_MEM = 0x10;       // lines live in devpts instances
constexpr unsigned long TTY_DRV_HARDWARE_BREAK = 0x20;   // break_ctl takes milliseconds
constexpr unsigned long TTY_DRV_DYNAMIC_ALLOC = 0x40;    // one cdev for all lines, no ports
constexpr unsigned long TTY_DRV_UNNUMBERED_NODE = 0x80;  // one line named by the bare stem

// Driver types and pty subtypes (tty_driver::type, subtype).
constexpr s16 TTY_DRV_TYPE_SYSTEM = 1;
constexpr s16 TTY_DRV_TYPE_CONSOLE = 2;
constexpr s16 TTY_DRV_TYPE_SERIAL = 3;
constexpr s16 TTY_DRV_TYPE_PTY = 4;
constexpr s16 PTY_SUBTYPE_MASTER = 1;
constexpr s16 PTY_SUBTYPE_SLAVE = 2;

// The fixed numbers of the core's own nodes.
constexpr unsigned TTY_MAJOR = 4;
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr dev_t TTY_DEVNUM = MKDEV(5, 0);      // /dev/tty
constexpr dev_t CONSOLE_DEVNUM = MKDEV(5, 1);  // /dev/console
constexpr dev_t PTMX_DEVNUM = MKDEV(5, 2);     // /dev/ptmx

// Line names (tty_struct::name and the nodes) are shorter than this.
constexpr int TTY_NAME_LEN = 64;

// Write(2) chunking and the assumed room of a driver without write_room.
constexpr int TTY_WRITE_CHUNK = 2048;
constexpr int TTY_WRITE_CHUNK_NOSPLIT = 65536;
constexpr int TTY_WRITE_BUF_MIN = 1024;
constexpr unsigned TTY_DEFAULT_WRITE_ROOM = 2048;
// How long the core waits for the ldisc semaphore: 5 seconds in ticks.
constexpr long TTY_LDISC_LOCK_TICKS = 1250;

// The operations through which the core drives a driver. "Required" slots fail the operation
// without them; the others have the default the comment says.
struct tty_driver_ops {
    // Replaces the ttys-table lookup at open; an error pointer fails the open.
    tty_struct* (*lookup)(tty_driver* driver, filp* file, int idx);
    int (*install)(tty_driver* driver, tty_struct* tty);  // replaces tty_standard_install
    void (*remove)(tty_driver* driver, tty_struct* tty);  // replaces clearing ttys[index]
    int (*open)(tty_struct* tty, filp* file);             // required (ENODEV)
    void (*close)(tty_struct* tty, filp* file);
    void (*shutdown)(tty_struct* tty);  // at the final release, before termios is saved
    void (*cleanup)(tty_struct* tty);   // when the last reference goes
    int (*write)(tty_struct* tty, const u8* buf, int count);  // required for write(2)
    int (*put_char)(tty_struct* tty, u8 ch);                  // 1 if taken
    void (*flush_chars)(tty_struct* tty);
    unsigned (*write_room)(tty_struct* tty);       // none: 2048
    unsigned (*chars_in_buffer)(tty_struct* tty);  // none: 0
    int (*ioctl)(tty_struct* tty, unsigned cmd, unsigned long arg);  // -ENOIOCTLCMD passes on
    long (*compat_ioctl)(tty_struct* tty, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, const ktermios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    int (*break_ctl)(tty_struct* tty, int state);  // -1 on, 0 off, or milliseconds
    void (*flush_buffer)(tty_struct* tty);
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, long timeout);
    void (*send_xchar)(tty_struct* tty, char ch);
    int (*tiocmget)(tty_struct* tty);
    int (*tiocmset)(tty_struct* tty, unsigned set, unsigned clear);
    int (*resize)(tty_struct* tty, winsize_record* ws);
    int (*set_termiox)(tty_struct* tty, termiox* tnew);
    int (*get_icount)(tty_struct* tty, serial_icounter* icount);
    int (*get_serial)(tty_struct* tty, serial_info* p);
    int (*set_serial)(tty_struct* tty, serial_info* p);
    void (*show_fdinfo)(tty_struct* tty, seq_file* m);
    int (*proc_show)(seq_file* m, void* v);
};

// One terminal driver: a contiguous range of device numbers, one per line.
struct tty_driver {
    int magic;     // TTY_DRIVER_MAGIC while valid
    struct kref kref;     // the last tty_driver_kref_put destroys the driver
    cdev** cdevs;  // one per line, or one for all with TTY_DRV_DYNAMIC_ALLOC
    module* owner;
    const char* driver_name;  // for /proc/tty
    const char* name;         // node-name stem
    int name_base;            // added to the line index in names
    int major;                // 0: allocate one at registration
    int minor_start;
    unsigned num;             // lines
    s16 type;
    s16 subtype;
    ktermios init_termios;    // for a line without a saved termios
    unsigned long flags;      // TTY_DRV_*
    proc_dir_entry* proc_entry;
    tty_driver* other;        // the pty partner
    tty_struct** ttys;        // under tty_table_mutex; none with TTY_DRV_DEVPTS_MEM
    tty_port** ports;         // none with TTY_DRV_DYNAMIC_ALLOC
    ktermios** termios;       // saved at last close; none with TTY_DRV_DEVPTS_MEM
    void* driver_state;       // the driver's own
    const tty_driver_ops* ops;
    list_head tty_drivers;    // in tty_driver_list, under tty_table_mutex

    tty_driver() = default;
    NONCOPYABLE(tty_driver);
};

extern list_head tty_driver_list;  // newest first
extern mutex tty_table_mutex;
extern device_class* tty_class;
extern device* console_dev;
extern int tty_ldisc_autoload;  // the sysctl dev.tty.ldisc_autoload

[[nodiscard]] tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags);
inline tty_driver* tty_alloc_driver(unsigned lines, unsigned long flags)
{
    return __tty_alloc_driver(lines, nullptr, flags);
}
void tty_set_operations(tty_driver* driver, const tty_driver_ops* op);
[[nodiscard]] int tty_register_driver(tty_driver* driver);
// The driver's entry in /proc/tty/driver (fs/proc/proc_tty.cpp), made when it has a driver
// name and a proc show operation.
void tty_driver_proc_add(tty_driver* driver);
void tty_driver_proc_remove(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
void tty_driver_kref_put(tty_driver* driver);
void put_tty_driver(tty_driver* driver);
tty_driver* tty_driver_kref_get(tty_driver* driver);

device* tty_register_device(tty_driver* driver, unsigned index, device* parent);
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent,
                                 void* drvdata, const attribute_group** groups);
void tty_unregister_device(tty_driver* driver, unsigned index);
[[nodiscard]] int tty_add_cdev(tty_driver* driver, dev_t dev, unsigned index, unsigned count);

// Caller holds tty_table_mutex; the driver comes back with a reference.
tty_driver* tty_find_driver(dev_t device, int* index);
[[nodiscard]] int tty_dev_name_to_number(const char* name, dev_t* number);
dev_t tty_devnum(const tty_struct* tty);
// Line names; the buffer holds at least 64 bytes. Both return the length.
int tty_format_line_name(const tty_driver* driver, int index, char* p);
int pty_format_line_name(const tty_driver* driver, int index, char* p);
// The name of a line as its node and its tty carry it: the pty form for pty drivers.
int tty_line_name(const tty_driver* driver, int index, char* p);

// ---- open lines ----

// Bits of tty_struct::flags (bit numbers).
constexpr int TTYF_THROTTLED = 0;
constexpr int TTYF_IO_ERROR = 1;
constexpr int TTYF_OTHER_CLOSED = 2;
constexpr int TTYF_EXCLUSIVE = 3;
constexpr int TTYF_DO_WRITE_WAKEUP = 5;
constexpr int TTYF_LDISC_OPEN = 11;
constexpr int TTYF_PTY_LOCK = 16;
constexpr int TTYF_NO_WRITE_SPLIT = 17;
constexpr int TTYF_HUPPED = 18;
constexpr int TTYF_HUPPING = 19;
constexpr int TTYF_LDISC_CHANGING = 20;
constexpr int TTYF_LDISC_HALTED = 22;

// One open line; a pseudo-terminal pair has two, linked.
struct tty_struct {
    int magic;  // TTY_MAGIC while valid
    struct kref kref;  // the last tty_kref_put schedules the release
    device* dev;
    tty_driver* driver;  // a reference is held
    const tty_driver_ops* ops;
    int index;
    struct ldisc_sem ldisc_sem;
    tty_ldisc* ldisc;
    mutex atomic_write_lock;
    mutex legacy_mutex;  // the tty lock
    mutex throttle_mutex;
    rw_semaphore termios_rwsem;  // guards termios and termios_locked
    mutex winsize_mutex;         // guards winsize
    ktermios termios;
    ktermios termios_locked;
    char name[TTY_NAME_LEN];
    pid* pgrp;     // under ctrl_lock; a reference is held
    pid* session;  // under ctrl_lock; a reference is held
    unsigned long flags;  // TTYF_* bit numbers
    int count;            // file opens plus kernel opens, under the tty lock
    winsize_record winsize;  // under winsize_mutex
    bool stopped;       // under flow_lock
    bool flow_stopped;  // under flow_lock
    u8 ctrl_status;     // under ctrl_lock
    int receive_room;
    bool closing;
    bool packet;
    int flow_change;  // TTY_FLOW_NO_CHANGE, TTY_THROTTLE_SAFE, TTY_UNTHROTTLE_SAFE
    tty_struct* link;
    fasync_entry* fasync;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_item hangup_work;  // the hang-up, and later the final release
    void* disc_data;
    void* driver_data;
    list_head tty_files;  // tty_file_private, under files_lock
    u8* write_buf;
    int write_cnt;
    work_item SAK_work;
    tty_port* port;
    spinlock ctrl_lock;     // pgrp, session, ctrl_status
    spinlock flow_lock;     // stopped, flow_stopped
    spinlock files_lock;    // tty_files

    tty_struct() = default;
    NONCOPYABLE(tty_struct);
};

// The private data of every open terminal file.
struct tty_file_private {
    tty_struct* tty;
    filp* file;
    list_head list;  // in tty->tty_files
};

inline bool tty_flag(const tty_struct* tty, int bit)
{
    return (tty->flags >> bit) & 1;
}
inline void tty_set_flag(tty_struct* tty, int bit) { set_bit(bit, &tty->flags); }
inline void tty_clear_flag(tty_struct* tty, int bit) { clear_bit(bit, &tty->flags); }
inline bool tty_io_error(const tty_struct* tty) { return tty_flag(tty, TTYF_IO_ERROR); }
inline bool tty_throttled(const tty_struct* tty) { return tty_flag(tty, TTYF_THROTTLED); }

// The file operations of terminal nodes, the console node and hung-up files.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;

// Creation and lifetime.
[[nodiscard]] tty_struct* tty_alloc_struct(tty_driver* driver, int idx);
// Caller holds tty_table_mutex; returns the tty locked, or an error pointer.
[[nodiscard]] tty_struct* tty_init_dev(tty_driver* driver, int idx);
[[nodiscard]] int tty_standard_install(tty_driver* driver, tty_struct* tty);
tty_struct* tty_kref_get(tty_struct* tty);
void tty_kref_put(tty_struct* tty);
void tty_release_struct(tty_struct* tty, int idx);
void tty_save_termios(tty_struct* tty);
[[nodiscard]] tty_struct* tty_kopen(dev_t device);
void tty_kclose(tty_struct* tty);

// The file face.
int tty_open(inode* inode, filp* file);
int tty_release(inode* inode, filp* file);
long tty_ioctl(filp* file, unsigned cmd, unsigned long arg);
tty_struct* file_tty(filp* file);
void tty_add_file(tty_struct* tty, filp* file);
[[nodiscard]] int tty_alloc_file(filp* file);
void tty_free_file(filp* file);
bool tty_hung_up_p(const filp* file);
int tty_check_count(tty_struct* tty, const char* routine);

// The per-terminal lock (tty_lock and its peers) is declared with the line disciplines.

// Services of the core for drivers, line disciplines and job control.
const char* tty_name(const tty_struct* tty);
int tty_put_char(tty_struct* tty, u8 ch);
unsigned tty_write_room(tty_struct* tty);
unsigned tty_chars_in_buffer(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
int tty_do_resize(tty_struct* tty, const winsize_record* ws);
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
void tty_vhangup_session(tty_struct* tty);
void tty_hangup_current();
void do_SAK(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void __stop_tty(tty_struct* tty);   // caller holds flow_lock
void __start_tty(tty_struct* tty);  // caller holds flow_lock
void tty_wakeup(tty_struct* tty);
int tty_send_xchar(tty_struct* tty, char ch);
int tty_send_break(tty_struct* tty, unsigned duration_ms);

// TIOCGPTPEER: opens the slave of a pty master file (the pseudo-terminal driver's); a new
// descriptor or an error.
[[nodiscard]] int ptm_open_peer(filp* master, tty_struct* tty, int flags);

// Console output redirection (TIOCCONS), read by the console write path.
extern filp* tty_redirect;

// Start-up: the "tty" class (postcore) and the core's nodes and sysctl, called by the memory
// devices' initialisation.
int tty_class_init();
// Mode 0666 for /dev/tty and /dev/ptmx; every other node keeps the default.
char* tty_class_devnode(device* dev, umode_t* mode);
void tty_chardev_init();
int tty_init();
int tty_sysctl_register();
sysctl_table* tty_sysctl_table();
// The text of the console device's "active" file into buf (one page); its length.
ssize_t console_active_format(char* buf);
void console_active_notify();

}  // namespace varnu
