// Kernel parameters: named, typed variables set from text (the boot command line, a module's
// argument string, a sysfs write), and the argument parser that splits such text into items.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct kernel_param;

// The type of a parameter.
struct kernel_param_ops {
    u32 flags;  // KERNEL_PARAM_OPS_FL_NOARG: may be given without a value
    // Text to value: 0 or a negative error number. `val` is null when no value was given.
    int (*set)(const char* val, const kernel_param* kp);
    // Value to text in a one-page buffer: characters written, or a negative error number.
    int (*get)(char* buffer, const kernel_param* kp);
    // Releases what set allocated; may be null.
    void (*free)(void* arg);
};

constexpr u32 KERNEL_PARAM_OPS_FL_NOARG = 1;

constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1;  // setting it taints the kernel
constexpr u8 KERNEL_PARAM_FL_HWPARAM = 2;  // describes hardware; carried only

// The level at which the boot command line sets a parameter: -1 is the main boot parse.
constexpr s8 PARAM_LEVEL_BOOT = -1;

// Size of the buffer a getter writes into.
constexpr unsigned PARAM_GET_BUFFER = 4096;

struct kernel_param {
    const char* name;  // "component.name", or a bare name for the core and modules
    module* mod;       // null for built-in parameters
    const kernel_param_ops* ops;
    u16 perm;  // sysfs file mode; 0: no file
    s8 level;
    u8 flags;
    void* arg;  // the variable, a param_string or a param_array
};
IMAGE_LAYOUT_ASSERT(sizeof(kernel_param) == 20);

struct param_string {
    u32 maxlen;  // buffer size, terminator included
    char* string;
};

struct param_array {
    u32 max;
    u32 elemsize;
    u32* num;  // receives the element count; may be null
    const kernel_param_ops* ops;
    void* elem;
};

// The standard types.
extern const kernel_param_ops param_ops_byte;
extern const kernel_param_ops param_ops_short;
extern const kernel_param_ops param_ops_ushort;
extern const kernel_param_ops param_ops_int;
extern const kernel_param_ops param_ops_uint;
extern const kernel_param_ops param_ops_long;
extern const kernel_param_ops param_ops_ulong;
extern const kernel_param_ops param_ops_ullong;
extern const kernel_param_ops param_ops_charp;
extern const kernel_param_ops param_ops_string;
extern const kernel_param_ops param_ops_bool;
extern const kernel_param_ops param_ops_bool_enable_only;
extern const kernel_param_ops param_ops_invbool;
extern const kernel_param_ops param_ops_bint;
extern const kernel_param_ops param_array_ops;

int param_set_byte(const char* val, const kernel_param* kp);
int param_get_byte(char* buffer, const kernel_param* kp);
int param_set_short(const char* val, const kernel_param* kp);
int param_get_short(char* buffer, const kernel_param* kp);
int param_set_ushort(const char* val, const kernel_param* kp);
int param_get_ushort(char* buffer, const kernel_param* kp);
int param_set_int(const char* val, const kernel_param* kp);
int param_get_int(char* buffer, const kernel_param* kp);
int param_set_uint(const char* val, const kernel_param* kp);
int param_get_uint(char* buffer, const kernel_param* kp);
int param_set_long(const char* val, const kernel_param* kp);
int param_get_long(char* buffer, const kernel_param* kp);
int param_set_ulong(const char* val, const kernel_param* kp);
int param_get_ulong(char* buffer, const kernel_param* kp);
int param_set_ullong(const char* val, const kernel_param* kp);
int param_get_ullong(char* buffer, const kernel_param* kp);
int param_set_charp(const char* val, const kernel_param* kp);
int param_get_charp(char* buffer, const kernel_param* kp);
void param_free_charp(void* arg);
int param_set_copystring(const char* val, const kernel_param* kp);
int param_get_string(char* buffer, const kernel_param* kp);
int param_set_bool(const char* val, const kernel_param* kp);
int param_get_bool(char* buffer, const kernel_param* kp);
int param_set_bool_enable_only(const char* val, const kernel_param* kp);
int param_set_invbool(const char* val, const kernel_param* kp);
int param_get_invbool(char* buffer, const kernel_param* kp);
int param_set_bint(const char* val, const kernel_param* kp);
int param_array_store(const char* val, const kernel_param* kp);
int param_array_show(char* buffer, const kernel_param* kp);
void param_array_release(void* arg);

// The lock that guards a parameter's value: the module's, or param_lock for built-ins.
void kernel_param_lock(module* mod);
void kernel_param_unlock(module* mod);

// Called for items that match no parameter: (name, value or null, doing, arg) -> 0 or error.
using param_unknown_fn = int (*)(char* param, char* val, const char* doing, void* arg);

// Parses `args` in place against `params`. Returns null when everything was accepted, the
// text just past a "--" item when one ended the parse and nothing failed before it, and
// otherwise the last error, error-encoded. Errors are reported one message each and parsing
// goes on. When `rest` is given it always receives the text after a "--" item (null when
// there was none), even when an earlier item failed: the words after "--" belong to someone
// else and a bad parameter must not make them disappear.
char* param_parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                       s16 min_level, s16 max_level, void* arg, param_unknown_fn fallback,
                       char** rest = nullptr);

void param_table_free(const kernel_param* params, unsigned num);

// Names are equal with '-' and '_' counted as the same character. param_name_equal compares
// the first name's length plus its terminator; param_name_equal_n exactly n characters.
bool param_name_equal(const char* a, const char* b);
bool param_name_equal_n(const char* a, const char* b, size_t n);

}  // namespace varnu

// Bounds of the built-in parameter table (linker script).
extern "C" const varnu::kernel_param __start___param[];
extern "C" const varnu::kernel_param __stop___param[];

// Registration of a built-in parameter. The image collects the records into one contiguous
// table (__param_section, <asm/link_sections.h>); the host build keeps each record as an
// ordinary object, so tests build their own tables.

#define kernel_param_define(ident, namestr, ops_, argp, perm_, level_, flags_)            \
    [[maybe_unused]] static const ::varnu::kernel_param __param_##ident __used            \
        __param_section = {namestr, nullptr, ops_, perm_, level_, flags_,                  \
                           const_cast<void*>(static_cast<const void*>(argp))}

// A parameter of the core: the bare name.
#define core_param(name, var, type, perm)                                                 \
    kernel_param_define(name, #name, &::varnu::param_ops_##type, &(var), perm,             \
                        ::varnu::PARAM_LEVEL_BOOT, 0)
// A parameter of a named built-in component: "component.name".
#define component_param(component, name, var, type, perm)                                 \
    kernel_param_define(component##_##name, #component "." #name,                          \
                        &::varnu::param_ops_##type, &(var), perm, ::varnu::PARAM_LEVEL_BOOT, 0)
// As component_param with a parameter of the given operations table (a type of the
// component's own making, a string or an array record).
#define component_param_cb(component, name, ops, argp, perm)                              \
    kernel_param_define(component##_##name, #component "." #name, ops, argp, perm,         \
                        ::varnu::PARAM_LEVEL_BOOT, 0)

#ifdef VARNU_MODULE
// A loadable module's parameter: the bare name (the loader and /sys/module/<module> add the
// module's name), owned by the module being built, in its "__param" section.
//   module_param(name, type, perm)   type: int, uint, bool, charp, ... (param_ops_<type>)
extern "C" varnu::module __this_module;
#define module_param(name, type, perm)                                                    \
    [[maybe_unused]] static const ::varnu::kernel_param __param_##name __used             \
        __param_section = {#name, &__this_module, &::varnu::param_ops_##type, perm, 0, 0,  \
                           const_cast<void*>(static_cast<const void*>(&(name)))}
#endif
