/* Protection, mapping, remapping, sync and advice values of the memory-mapping calls (mmap,
 * mprotect, mremap, msync, madvise), with this architecture's values, as user space passes
 * them. Shared with usr/. */
#ifndef _UAPI_VARNU_MMAN_H
#define _UAPI_VARNU_MMAN_H

#define PROT_NONE 0x0u
#define PROT_READ 0x1u
#define PROT_WRITE 0x2u
#define PROT_EXEC 0x4u
#define PROT_SEM 0x8u               /* accepted by mprotect, no effect */
#define PROT_GROWSDOWN 0x01000000u  /* extend the change down to the start of a stack region */
#define PROT_GROWSUP 0x02000000u    /* always refused: no region grows up */

#define MAP_SHARED 0x1u
#define MAP_PRIVATE 0x2u
#define MAP_SHARED_VALIDATE 0x3u    /* shared, refusing flags it does not support */
#define MAP_TYPE 0xfu               /* mask of the type field */
#define MAP_FIXED 0x10u             /* the address unchanged, replacing what is there */
#define MAP_ANONYMOUS 0x20u         /* no file */
#define MAP_NORESERVE 0x40u         /* no commit charge */
#define MAP_LOCKED 0x80u            /* lock the pages */
#define MAP_GROWSDOWN 0x100u        /* a stack region */
#define MAP_DENYWRITE 0x800u        /* removed from user requests */
#define MAP_EXECUTABLE 0x1000u      /* removed from user requests */
#define MAP_POPULATE 0x8000u        /* fault the pages in after mapping */
#define MAP_NONBLOCK 0x10000u       /* cancels MAP_POPULATE */
#define MAP_STACK 0x20000u          /* accepted, no effect */
#define MAP_HUGETLB 0x40000u        /* refused: no huge-page file system */
#define MAP_SYNC 0x80000u           /* synchronous faults, with MAP_SHARED_VALIDATE only */
#define MAP_FIXED_NOREPLACE 0x100000u /* like MAP_FIXED, but fails if anything is mapped */
#define MAP_UNINITIALIZED 0x4000000u  /* accepted, no effect */

#define MREMAP_MAYMOVE 0x1u         /* the region may move */
#define MREMAP_FIXED 0x2u           /* move to the given new address */

#define MS_ASYNC 0x1u
#define MS_INVALIDATE 0x2u
#define MS_SYNC 0x4u

/* mlock2 flags. */
#define MLOCK_ONFAULT 0x1u          /* lock the pages only as they are faulted in */

/* mlockall flags. */
#define MCL_CURRENT 0x2000          /* lock every region mapped now */
#define MCL_FUTURE 0x4000           /* lock every region mapped from now on */
#define MCL_ONFAULT 0x8000          /* with either: lock pages as they are faulted in */

/* madvise advice values; any other value is refused. */
#define MADV_NORMAL 0               /* no special treatment */
#define MADV_RANDOM 1               /* random access: little readahead */
#define MADV_SEQUENTIAL 2           /* sequential access: aggressive readahead */
#define MADV_WILLNEED 3             /* start reading the range in */
#define MADV_DONTNEED 4             /* discard the pages now */
#define MADV_FREE 8                 /* anonymous pages may be dropped while clean */
#define MADV_REMOVE 9               /* free the backing store (shared writable files) */
#define MADV_DONTFORK 10            /* not inherited across fork */
#define MADV_DOFORK 11              /* inherited across fork again */
#define MADV_DONTDUMP 16            /* left out of core dumps */
#define MADV_DODUMP 17              /* in core dumps again */
#define MADV_WIPEONFORK 18          /* the child sees zero-filled memory */
#define MADV_KEEPONFORK 19          /* the child sees a copy again */
#define MADV_COLD 20                /* move the pages towards reclaim */
#define MADV_PAGEOUT 21             /* reclaim the pages now */

#endif
