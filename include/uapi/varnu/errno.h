/* Error numbers seen by user space (PowerPC numbering). Shared with usr/. */
#ifndef _UAPI_VARNU_ERRNO_H
#define _UAPI_VARNU_ERRNO_H

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define ENOTBLK 15
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
#define EDEADLK 35
#define ENAMETOOLONG 36
#define ENOLCK 37
#define ENOSYS 38
#define ENOTEMPTY 39
#define ELOOP 40
#define EWOULDBLOCK EAGAIN
#define ENOMSG 42
#define EIDRM 43
#define ENOSTR 60
#define EREMOTE 66  /* the object is remote: an automount point that cannot mount */
#define ENOLINK 67
#define EBADRQC 56
#define ENODATA 61
#define ETIME 62
#define ENOSR 63
#define ENONET 64
#define EOVERFLOW 75
#define EPROTO 71
#define EBADMSG 74
#define EBADFD 77
#define ELIBBAD 80
#define EILSEQ 84
#define ENOTSOCK 88
#define EDESTADDRREQ 89
#define EMSGSIZE 90
#define EPROTOTYPE 91
#define ENOPROTOOPT 92
#define EPROTONOSUPPORT 93
#define ESOCKTNOSUPPORT 94
#define EOPNOTSUPP 95
#define EPFNOSUPPORT 96
#define EAFNOSUPPORT 97
#define EADDRINUSE 98
#define EADDRNOTAVAIL 99
#define ENETDOWN 100
#define ENETUNREACH 101
#define ECONNABORTED 103
#define ECONNRESET 104
#define ENOBUFS 105
#define EISCONN 106
#define ENOTCONN 107
#define ESHUTDOWN 108  // a transfer on a suspended I2C adapter
#define ETOOMANYREFS 109
#define ETIMEDOUT 110
#define ECONNREFUSED 111
#define EHOSTDOWN 112
#define EHOSTUNREACH 113
#define EALREADY 114
#define EINPROGRESS 115
#define ECANCELED 125
#define ENOKEY 126
#define EKEYEXPIRED 127
#define EKEYREVOKED 128
#define EKEYREJECTED 129 /* a key was rejected, or a signature check found the wrong digest */
#define EDEADLOCK 58
#define EBADR 53   /* an extent-map request asked for unsupported flags */
#define EBADE 52   /* a deduplication found the ranges differ */
#define EXFULL 54  /* a bridge has no free port number */
#define ESTALE 116 /* a file handle or cached name no longer leads anywhere */
#define EUCLEAN 117 /* data corrected: what was read is valid, the medium needs care */
#define EDQUOT 122
#define EREMOTEIO 121  /* a remote end reported an I/O error (an ICMP source quench or redirect to a ping socket) */
#define ENOMEDIUM 123  /* a removable disk has no medium */

#endif
