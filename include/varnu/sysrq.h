// Magic SysRq: one-character emergency commands (log level, sync, remount, signals, dumps,
// reboot, crash), run through /proc/sysrq-trigger or by drivers through handle_sysrq, and the
// enable mask that restricts what handle_sysrq may run.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct filp;

// One command. The digit keys share one record.
struct sysrq_action {
    void (*handler)(int key);
    const char* help_msg;    // "reboot(b)"
    const char* action_msg;  // "Resetting"
    int enable_mask;         // SYSRQ_ENABLE_* bit that admits it (0: only when all are allowed)
};

// sysrq_mask values and bits.
constexpr int SYSRQ_ENABLE_ALL = 0x0001;  // the value 1 alone: everything allowed
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;
constexpr int SYSRQ_DEFAULT_ENABLE = SYSRQ_ENABLE_ALL;

// Number of key slots: '0'-'9' then 'a'-'z'.
constexpr int SYSRQ_KEY_SLOTS = 36;

extern int sysrq_mask;
extern bool sysrq_always_enabled;

// Runs the command of `key`; with check_mask the enable mask decides (the /proc file does not
// check it). A key without a command prints the help line.
void sysrq_run_key(int key, bool check_mask);
// For drivers: runs the key when SysRq is on, checking the mask.
void handle_sysrq(int key);
// 0 on success, -1 when the key's slot does not hold what was expected.
int register_sysrq_key(int key, const sysrq_action* op);
int unregister_sysrq_key(int key, const sysrq_action* op);
// The command of a key, or null (keys outside 0-9 and a-z have none).
const sysrq_action* sysrq_get_key_op(int key);
// The sysctl store: the new mask; always 0.
int sysrq_set_enable_mask(int mask);
// Sends sig to every user process but init.
void sysrq_signal_all(int sig);

// The write operation of /proc/sysrq-trigger: runs the first byte as a key, mask unchecked;
// returns count, or -EFAULT when the byte cannot be read.
ssize_t sysrq_trigger_write(filp* file, const char __user* buf, size_t count, s64* pos);

// Boot option "sysrq_always_enabled".
int sysrq_always_enabled_option(char* text);

// The device initcall: makes /proc/sysrq-trigger.
int sysrq_proc_init();

}  // namespace varnu
