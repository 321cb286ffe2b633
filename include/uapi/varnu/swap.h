/* The flags of the swapon system call, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_SWAP_H
#define _UAPI_VARNU_SWAP_H

#define SWAP_FLAG_PREFER 0x8000        /* use the requested priority */
#define SWAP_FLAG_PRIO_MASK 0x7fff     /* the requested priority */
#define SWAP_FLAG_PRIO_SHIFT 0
#define SWAP_FLAG_DISCARD 0x10000      /* enable discard */
#define SWAP_FLAG_DISCARD_ONCE 0x20000 /* with discard: only the whole area at swapon */
#define SWAP_FLAG_DISCARD_PAGES 0x40000 /* with discard: only freed clusters */

#define SWAP_FLAGS_VALID (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | \
                          SWAP_FLAG_DISCARD_ONCE | SWAP_FLAG_DISCARD_PAGES)

#endif
