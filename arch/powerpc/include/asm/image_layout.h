// Record layouts the image holds to: sizes and offsets of the 32-bit big-endian ABI that
// assembly, linker tables and on-flash or user records depend on. Included by
// <varnu/compiler.h>.
#pragma once

#define IMAGE_LAYOUT_ASSERT(...) static_assert(__VA_ARGS__)
