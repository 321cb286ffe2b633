/* Access advice of posix_fadvise (the fadvise64 and fadvise64_64 calls), as user space passes
 * it. Shared with usr/. */
#ifndef _UAPI_VARNU_FADVISE_H
#define _UAPI_VARNU_FADVISE_H

#define POSIX_FADV_NORMAL 0     /* no advice: the device's readahead window */
#define POSIX_FADV_RANDOM 1     /* random access: read only what is asked */
#define POSIX_FADV_SEQUENTIAL 2 /* sequential access: twice the device's window */
#define POSIX_FADV_WILLNEED 3   /* read the range in now */
#define POSIX_FADV_DONTNEED 4   /* write the range back and drop its clean pages */
#define POSIX_FADV_NOREUSE 5    /* accepted, no effect */

#endif
