// The formatted output engine.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/jump_label.h>
#include <varnu/siphash.h>
#include <varnu/types.h>

namespace varnu {

extern const char hex_asc[];
extern const char hex_asc_upper[];

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);

[[nodiscard]] char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
[[nodiscard]] char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
[[nodiscard]] const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args);

int vsscanf(const char* buf, const char* fmt, va_list args) __attribute__((format(scanf, 2, 0)));
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

// The record behind "%pV": a format and its arguments, formatted in place of the conversion.
struct nested_format {
    const char* fmt;
    va_list* va;
};

// ---- pointer hashing and hiding ----

// /proc/sys/kernel/kptr_restrict: 0 "%pK" hashes like "%p", 1 shows the raw value to
// privileged tasks only, 2 never shows it.
extern int kptr_restrict;
// Set by the early boot option of the same name; read-only after start-up.
extern bool debug_boot_weak_hash;
// Filled once at start-up; "%p" hashes with it only after ptr_key_not_ready went off.
extern siphash_key_t ptr_hash_key;
extern static_key ptr_key_not_ready;

// Early initcall: fills the key now, or once the random pool is ready.
int ptr_key_init();
// Handler of the early boot option "debug_boot_weak_hash": 0.
int debug_boot_weak_hash_option(char* text);

// Decimal digits of `value`, right-aligned in at least `width` columns; no NUL.
int u64_to_decimal_text(char* buf, size_t size, u64 value, unsigned width);

}  // namespace varnu
