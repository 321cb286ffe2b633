// Tiny big-endian relocatable module objects written by hand for the in-image loader cases:
// a record, a ".modinfo" name, a text whose initialisation function is at offset 0, branches
// (24-bit relative) to undefined symbols, and optionally one export in "__ksymtab". The image
// is handed to the load system call from user memory of an address space of the caller's own.
#pragma once

#include "../ktest.h"

#include <uapi/varnu/elf.h>
#include <varnu/kernel.h>
#include <varnu/module.h>

// The kernel function the tiny modules' code reaches through a stub; it records its argument.
extern "C" int ktest_modload_target(int x);

namespace varnu::ktest {

extern int ktest_modload_seen;

namespace tiny {

constexpr unsigned long USER = 0x30000000;  // the loader's user memory
constexpr unsigned long USER_BYTES = 4 * 4096;
constexpr unsigned IMAGE_MAX = 8192;

// A 24-bit relative branch (b or bl) at `at` in the text to the undefined symbol `target`.
struct call {
    u32 at;
    const char* target;
};

struct object_desc {
    const char* name;
    const u32* text;
    unsigned words;
    u32 exit_at;  // the exit function's offset in the text
    call calls[2];
    unsigned ncalls;
    const char* export_name;  // null: no "__ksymtab"
    u32 export_at;
};

// Symbol types (the low nibble of st_info).
enum : u8 { SYM_NOTYPE = 0, SYM_OBJECT = 1, SYM_FUNC = 2 };

struct image {
    alignas(8) u8 bytes[IMAGE_MAX];
    u32 size;
};

// Writes the object `sp` describes into `img`.
void build(const object_desc& sp, image& img);

// The bytes of the section `name` of a built image, for a case that spoils them (null: none).
u8* section_bytes(image& img, const char* name);

// The module of that name in the list, in whatever state.
module* listed(const char* name);

// Loads `img` (empty arguments) through the system call from user memory of an address
// space of its own, switched in for the running task.
long load(const image& img);

// Unloads the module `name` through the system call, the same way.
long unload(const char* name);

}  // namespace tiny

}  // namespace varnu::ktest
