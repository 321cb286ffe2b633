/* memfd_create: its flags and its system-call number on 32-bit PowerPC. Shared with usr/. */
#ifndef _UAPI_VARNU_MEMFD_H
#define _UAPI_VARNU_MEMFD_H

#define MFD_CLOEXEC 0x0001U        /* the descriptor is closed on exec */
#define MFD_ALLOW_SEALING 0x0002U  /* the file can take seals (F_ADD_SEALS) */
#define MFD_HUGETLB 0x0004U        /* huge pages (not served by this kernel: ENOSYS) */
/* With MFD_HUGETLB, bits 26..31 may name the huge-page size. */
#define MFD_PAGE_SIZE_SHIFT 26
#define MFD_PAGE_SIZE_MASK 0x3fU

/* The name a memfd shows: this prefix, then at most this many bytes of the caller's name. */
#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_MAX_LEN 249

#define MEMFD_CREATE_NR 360

#endif
