// The formatted output engine.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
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

// Decimal digits of `value`, right-aligned in at least `width` columns; no NUL.
int u64_to_decimal_text(char* buf, size_t size, u64 value, unsigned width);

}  // namespace varnu
