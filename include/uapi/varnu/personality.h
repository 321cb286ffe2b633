/* The personality word of a process (personality(2), system call 136): the execution domain
 * in the low byte (only the native one, 0, exists) and compatibility flags above it. Shared
 * with usr/. */
#ifndef _UAPI_VARNU_PERSONALITY_H
#define _UAPI_VARNU_PERSONALITY_H

#define UNAME26 0x0020000u            /* report a 2.6-style release number */
#define ADDR_NO_RANDOMIZE 0x0040000u  /* keep the address-space layout fixed */
#define FDPIC_FUNCPTRS 0x0080000u     /* function pointers point to descriptors */
#define MMAP_PAGE_ZERO 0x0100000u     /* map page 0 at exec */
#define ADDR_COMPAT_LAYOUT 0x0200000u /* the legacy bottom-up layout */
#define READ_IMPLIES_EXEC 0x0400000u  /* readable mappings are executable */
#define ADDR_LIMIT_32BIT 0x0800000u
#define SHORT_INODE 0x1000000u
#define WHOLE_SECONDS 0x2000000u
#define STICKY_TIMEOUTS 0x4000000u
#define ADDR_LIMIT_3GB 0x8000000u

/* The flags a set-user-ID or set-group-ID exec clears. */
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO)

#define PER_MASK 0x00ffu  /* the execution-domain byte */
#define PER_VARNU 0x0000u /* the native domain */

/* personality(0xffffffff) only reads the word. */
#define PERSONALITY_QUERY 0xffffffffu

#endif
