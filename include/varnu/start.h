// Start-up: the start routine, the boot command line and its parse, the boot-option table,
// the initcall runner and what the first program will receive.
#pragma once

#include <varnu/compiler.h>
#include <varnu/init.h>
#include <varnu/types.h>

// The banner's build texts; the image's Makefile passes the real ones.
#ifndef VARNU_RELEASE
#define VARNU_RELEASE "0.1.0"
#endif
#ifndef VARNU_COMPILE_BY
#define VARNU_COMPILE_BY "varnu"
#endif
#ifndef VARNU_COMPILE_HOST
#define VARNU_COMPILE_HOST "build"
#endif
#ifndef VARNU_COMPILER
#define VARNU_COMPILER "clang"
#endif
#ifndef VARNU_UTS_VERSION
#define VARNU_UTS_VERSION "#1"
#endif

namespace varnu {

extern const char varnu_banner[];

// ---- the command line ----------------------------------------------------------------------

constexpr unsigned COMMAND_LINE_SIZE = 2048;

// Filled by the architecture from the device tree ("/chosen" bootargs), terminator included.
extern char boot_command_line[COMMAND_LINE_SIZE];
// Copies made by the start routine: the whole line for the life of the system, a scratch
// copy for the per-level parameter pass, and the architecture's line that the main parse cuts
// into words (the first program's words point into it).
extern char* cmdline_saved;
extern char* cmdline_initcall;
extern char* cmdline_static;
// Panics when the architecture's line has no terminator within COMMAND_LINE_SIZE bytes.
void boot_command_line_check();

// ---- boot options --------------------------------------------------------------------------

// One record of the boot-option table. Early options are bare names handled by the early
// pass; the others match words by prefix in the main parse.
struct boot_option {
    const char* option;
    // Early: 0, or non-zero for a malformed value. Main parse: non-zero when it consumed the
    // word. Null marks an obsolete option.
    int (*handler)(char* text);
    int early;
};
IMAGE_LAYOUT_ASSERT(sizeof(boot_option) == 12);

// The table, in its fixed order: the main parse walks it from the start and several records
// can match one word.
extern const boot_option boot_options[];
extern const unsigned boot_options_count;

// The early pass over the boot command line: runs once, later calls do nothing. The
// architecture calls it while it scans the device tree, before the start routine does.
void early_options_parse();
// The early dispatcher over every word of `text` (cut in place).
void early_options_parse_line(char* text);

// Fallbacks of the argument parser (name, value or null, what is parsed, unused): all return 0.
int early_option_dispatch(char* param, char* val, const char* doing, void* arg);
int boot_word_dispatch(char* param, char* val, const char* doing, void* arg);
int init_arg_add(char* param, char* val, const char* doing, void* arg);
// Puts back the '=' the parser cut out of "name=value" (and drops the quotes of a quoted
// value), so that the word reads as it was given.
int option_text_repair(char* param, char* val, const char* doing, void* arg);

struct kernel_param;
// The main parse of the start routine: kernel parameters, boot options and the first
// program's words, then the words after "--" to init_argv.
void boot_main_parse(char* line, const kernel_param* params, unsigned num);

// The boot options of the start-up code itself.
int rodata_option(char* text);
int initcall_blacklist_option(char* text);
int rdinit_option(char* text);
int init_option(char* text);
int loglevel_option(char* text);
int quiet_option(char* text);
int debug_option(char* text);
int reset_devices_option(char* text);

// ---- what the first program receives -------------------------------------------------------

constexpr unsigned MAX_INIT_ARGS = 32;
constexpr unsigned MAX_INIT_ENVS = 32;

// Slot 0 of init_argv is the program; the last slot of each always stays empty.
extern const char* init_argv[MAX_INIT_ARGS + 2];
extern const char* init_envp[MAX_INIT_ENVS + 2];
extern const char* init_program;     // "init="
extern const char* ramdisk_program;  // "rdinit="
// Set when a word did not fit: "init" or "env", and that word. The start routine stops the
// boot on them once the console is up.
extern const char* late_panic_kind;
extern const char* late_panic_option;

// ---- state ---------------------------------------------------------------------------------

constexpr int SYSTEM_BOOTING = 0;
constexpr int SYSTEM_SCHEDULING = 1;
constexpr int SYSTEM_RUNNING = 2;

extern int system_state;
extern int reset_devices;
extern bool rodata_protect;
extern bool early_boot_irqs_off;
extern bool initcall_debug;

// ---- initcalls -----------------------------------------------------------------------------

// Calls one initcall and repairs (with a warning) what it left unbalanced.
int run_initcall(initcall_t fn);

// The last start-up step: starts the first process and becomes the idle task.
__noreturn void boot_finish();

}  // namespace varnu

// Entered once by the architecture's entry code, on the boot task's stack with interrupts off.
extern "C" __noreturn void kernel_start();
