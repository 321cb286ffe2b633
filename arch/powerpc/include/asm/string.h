// The image is built freestanding, and there the compiler takes memcpy and memset for plain
// calls whatever their size. Through the builtins, a copy or fill of a small constant size
// becomes a few stores in place; every other one still calls the functions that
// <varnu/string.h> declares.
#pragma once

#define memcpy(dst, src, n) __builtin_memcpy(dst, src, n)
#define memset(dst, c, n) __builtin_memset(dst, c, n)
