/* The IPv4 header as user space sees it: the version, the header-length limits, the TOS
 * and ECN bits, and the option numbers and the layout of their fields (RFC 791). The
 * header record itself is the kernel's (include/net/ip.h). Shared with usr/. */
#ifndef _UAPI_VARNU_IP_H
#define _UAPI_VARNU_IP_H

#define IPVERSION 4
#define MAXTTL 255
#define IPDEFTTL 64

/* The TOS byte: the low two bits are the ECN field. */
#define IPTOS_TOS_MASK 0x1e
#define IPTOS_PREC_MASK 0xe0
#define IPTOS_ECN_MASK 0x03
#define IPTOS_ECN_NOT_ECT 0x00
#define IPTOS_ECN_ECT1 0x01
#define IPTOS_ECN_ECT0 0x02
#define IPTOS_ECN_CE 0x03

/* Option type bytes: bit 0x80 copies the option into every fragment. */
#define IPOPT_COPY 0x80
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_SEC 130
#define IPOPT_LSRR 131
#define IPOPT_TIMESTAMP 68
#define IPOPT_CIPSO 134
#define IPOPT_RR 7
#define IPOPT_SID 136
#define IPOPT_SSRR 137
#define IPOPT_RA 148

/* Field offsets inside an option: type, length, pointer (1-based from the option start). */
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
#define IPOPT_MINOFF 4
#define IPOPT_MAX_LEN 40

/* Timestamp flag nibble: times only, address and time, prespecified addresses. */
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

#endif
