// Consoles: drivers that receive the text of log records, and the console lock whose
// releaser prints every record the consoles have not seen yet.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct tty_driver;

constexpr u16 CONSOLE_REPLAY = 1;     // print the whole log buffer when registered
constexpr u16 CONSOLE_DEVICE = 2;     // this console is /dev/console
constexpr u16 CONSOLE_ENABLED = 4;
constexpr u16 CONSOLE_BOOT = 8;       // a boot console, replaced by the real one
constexpr u16 CONSOLE_ANYTIME = 16;
constexpr u16 CONSOLE_EXTENDED = 64;  // gets records in the /dev/kmsg text form

// One registered console; the driver owns the memory.
struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned len);  // interrupts disabled
    int (*read)(console* con, char* buf, unsigned len);
    tty_driver* (*device)(console* con, int* index);
    void (*unblank)();
    int (*setup)(console* con, char* options);
    int (*match)(console* con, char* name, int idx, char* options);
    u16 flags;
    s16 index;  // -1: any line, filled in on registration
    u32 cflag;  // a serial console's settings, handed to the line's first open
    u32 ispeed;
    u32 ospeed;
    void* data;
    console* next;
};

extern console* console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();
void console_stop(console* con);
void console_start(console* con);

void register_console(console* newcon);
int unregister_console(console* con);

[[nodiscard]] int console_add_preferred(const char* name, int idx, char* options);
tty_driver* console_tty_driver_lookup(int* index);
void console_unblank_all();
// Mode 1 replays the whole ring; called during a panic.
void console_flush_panic(int mode);
// Called by the start routine: runs the console initcalls.
void console_setup_boot();
// The late initcall: boot consoles in start-up memory go; the processor hotplug states whose
// callback, console_cpu_kick, prints what a processor change may have held back.
int printk_late_checks();
int console_cpu_kick(unsigned cpu);

// Boot-option handlers. Main-parse handlers return 1 when they consumed the word.
int console_option(char* text);
int console_msg_format_option(char* text);
int keep_bootcon_option(char* text);  // early: 0
int no_console_suspend_option(char* text);

}  // namespace varnu
