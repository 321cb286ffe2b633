// The readers of the kernel log besides the consoles: the syslog call (and /proc/kmsg,
// which goes through the same actions), /dev/kmsg with its structured records, and the
// sysctl and boot option that control /dev/kmsg.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct file_operations;
struct sysctl_table;

// The syslog actions (the `type` argument of the syslog call).
constexpr int SYSLOG_ACTION_CLOSE = 0;
constexpr int SYSLOG_ACTION_OPEN = 1;
constexpr int SYSLOG_ACTION_READ = 2;
constexpr int SYSLOG_ACTION_READ_ALL = 3;
constexpr int SYSLOG_ACTION_READ_CLEAR = 4;
constexpr int SYSLOG_ACTION_CLEAR = 5;
constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;
constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;
constexpr int SYSLOG_ACTION_CONSOLE_LEVEL = 8;
constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

// Who calls syslog_action: the system call or /proc/kmsg.
constexpr int SYSLOG_FROM_READER = 0;
constexpr int SYSLOG_FROM_PROC = 1;

// Woken whenever records were added to the log; the syslog readers, /proc/kmsg and
// /dev/kmsg sleep here.
extern wait_queue_head log_wait;

// The sysctl "dmesg_restrict" (0 or 1): when set, every syslog action needs privilege.
extern int dmesg_restrict;
// The console log level saved by the console-off action, -1 when none.
extern int saved_console_loglevel;

// 0 or -EPERM.
[[nodiscard]] int syslog_permission_check(int type, int source);
// The result of the action or a negative error.
int syslog_action(int type, char __user* buf, int len, int source);
// System call 103.
long sys_syslog(int type, char __user* buf, int len);

// printk with an explicit facility and dictionary; characters stored.
int printk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt, ...)
    __printf(5, 6);

// ---- /dev/kmsg ----
extern const file_operations kmsg_file_ops;

constexpr u32 DEVKMSG_MODE_RATELIMIT = 0;
constexpr u32 DEVKMSG_MODE_ON = 1;
constexpr u32 DEVKMSG_MODE_OFF = 2;
constexpr u32 DEVKMSG_MODE_LOCK = 4;  // set by the boot option: the sysctl may not change it

extern u32 devkmsg_mode;
constexpr int DEVKMSG_MODE_TEXT_LEN = 10;
extern char devkmsg_mode_text[DEVKMSG_MODE_TEXT_LEN];

// The handler of the sysctl "printk_devkmsg" (data devkmsg_mode_text, maxlen 10).
[[nodiscard]] int devkmsg_sysctl_set(const sysctl_table* table, int write, void __user* buffer,
                                     size_t* lenp, s64* ppos);
// The boot option "printk.devkmsg=".
int devkmsg_option(char* text);

}  // namespace varnu
