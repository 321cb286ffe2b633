/* Signal descriptors: the creation flags and the 128-byte record a read returns, as user
 * space sees them. Shared with usr/. */
#ifndef _UAPI_VARNU_SIGNALFD_H
#define _UAPI_VARNU_SIGNALFD_H

#ifdef __cplusplus
namespace varnu {
#endif

enum {
    SFD_CLOEXEC = 0x80000,  /* O_CLOEXEC */
    SFD_NONBLOCK = 0x800,   /* O_NONBLOCK */
    SIGNALFD_RECORD_SIZE = 128,
};

/* One dequeued signal. Values that are 32 bits in the kernel's signal information and 64 bits
 * here (the pointer, the times, the addresses) are sign-extended. */
struct signalfd_siginfo {
    unsigned int ssi_signo;
    int ssi_errno;
    int ssi_code;
    unsigned int ssi_pid;
    unsigned int ssi_uid;
    int ssi_fd;
    unsigned int ssi_tid;
    unsigned int ssi_band;
    unsigned int ssi_overrun;
    unsigned int ssi_trapno;
    int ssi_status;
    int ssi_int;
    unsigned long long ssi_ptr;
    unsigned long long ssi_utime;
    unsigned long long ssi_stime;
    unsigned long long ssi_addr;
    unsigned short ssi_addr_lsb;
    unsigned short pad2;
    int ssi_syscall;
    unsigned long long ssi_call_addr;
    unsigned int ssi_arch;
    unsigned char pad[28];
} __attribute__((aligned(8)));

#ifdef __cplusplus
}
#endif

#endif
