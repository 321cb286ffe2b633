// Compiler attributes and small language helpers shared by all kernel code.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __noreturn __attribute__((noreturn))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define __noinline __attribute__((noinline))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
// Marks a pointer into user space: it is never dereferenced, only handed to the user copies.
#ifndef __user
#define __user
#endif

// Code and data needed only while starting up (__init_text, __initdata, __initconst,
// __initbss), and
// the sections of the start-up tables: the architecture's linker script collects them.
// (Not named __init: the host's C++ library uses that word as an identifier.)
#include <asm/link_sections.h>

// IMAGE_LAYOUT_ASSERT(cond): a size or offset of the image's own layout.
#include <asm/image_layout.h>

// A compiler barrier: nothing is moved across it.
#define barrier() __asm__ __volatile__("" ::: "memory")

// Reads and writes that the compiler performs exactly once, as written.
#define READ_ONCE(x) (*(const volatile __typeof__(x)*)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x)*)&(x) = (v))

// Records that others point into must not be copied.
#define NONCOPYABLE(T)           \
    T(const T&) = delete;        \
    T& operator=(const T&) = delete

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

