/* Classic filter programs as user space hands them in: 8-byte instructions and the
 * descriptor (count, pointer) that names an array of them. Shared with usr/. */
#ifndef _UAPI_VARNU_FILTER_H
#define _UAPI_VARNU_FILTER_H

#ifdef __cplusplus
extern "C" {
#endif

struct classic_insn {
    unsigned short code; /* class, size, mode or operation, source */
    unsigned char jt;    /* forward distance when a conditional jump is taken */
    unsigned char jf;    /* forward distance when it is not */
    unsigned int k;      /* constant operand */
};

/* 8 bytes on this 32-bit system: count, 2 bytes padding, pointer. */
struct classic_prog_desc {
    unsigned short len;
    struct classic_insn* filter;
};

/* Most instructions one classic program may have. */
#define CLASSIC_MAXINSNS 4096

/* Opcodes of the classic machine (accumulator A, index X, scratch words M[0..15]). */
#define CL_LD_IMM 0x00      /* A = k */
#define CL_LDX_IMM 0x01     /* X = k */
#define CL_ST 0x02          /* M[k] = A */
#define CL_STX 0x03         /* M[k] = X */
#define CL_ADD_K 0x04
#define CL_JA 0x05          /* pc += k */
#define CL_RET_K 0x06
#define CL_TAX 0x07         /* X = A */
#define CL_ADD_X 0x0c
#define CL_SUB_K 0x14
#define CL_JEQ_K 0x15
#define CL_RET_A 0x16
#define CL_SUB_X 0x1c
#define CL_JEQ_X 0x1d
#define CL_LD_W_ABS 0x20    /* A = 32-bit word at k */
#define CL_LD_W_DATA 0x21   /* internal: A = word k of the context record (seccomp) */
#define CL_MUL_K 0x24
#define CL_JGT_K 0x25
#define CL_LD_H_ABS 0x28
#define CL_MUL_X 0x2c
#define CL_JGT_X 0x2d
#define CL_LD_B_ABS 0x30
#define CL_DIV_K 0x34
#define CL_JGE_K 0x35
#define CL_DIV_X 0x3c
#define CL_JGE_X 0x3d
#define CL_LD_W_IND 0x40
#define CL_OR_K 0x44
#define CL_JSET_K 0x45
#define CL_LD_H_IND 0x48
#define CL_OR_X 0x4c
#define CL_JSET_X 0x4d
#define CL_LD_B_IND 0x50
#define CL_AND_K 0x54
#define CL_AND_X 0x5c
#define CL_LD_MEM 0x60      /* A = M[k] */
#define CL_LDX_MEM 0x61     /* X = M[k] */
#define CL_LSH_K 0x64
#define CL_LSH_X 0x6c
#define CL_RSH_K 0x74
#define CL_RSH_X 0x7c
#define CL_LD_LEN 0x80      /* A = length of the input */
#define CL_LDX_LEN 0x81
#define CL_NEG 0x84
#define CL_TXA 0x87         /* A = X */
#define CL_MOD_K 0x94
#define CL_MOD_X 0x9c
#define CL_XOR_K 0xa4
#define CL_XOR_X 0xac
#define CL_LDX_MSH 0xb1     /* X = 4 * (byte k & 0x0f) */

/* Base of the ancillary (metadata) loads: an absolute load at CL_ANC_BASE + n. */
#define CL_ANC_BASE 0xfffff000u
#define CL_ANC_PROTOCOL 0
#define CL_ANC_PKTTYPE 4
#define CL_ANC_IFINDEX 8
#define CL_ANC_NLATTR 12
#define CL_ANC_NLATTR_NESTED 16
#define CL_ANC_MARK 20
#define CL_ANC_QUEUE 24
#define CL_ANC_HATYPE 28
#define CL_ANC_HASH 32
#define CL_ANC_CPU 36
#define CL_ANC_A_XOR_X 40
#define CL_ANC_VLAN_TAG 44
#define CL_ANC_VLAN_PRESENT 48
#define CL_ANC_PAYLOAD_OFFSET 52
#define CL_ANC_RANDOM 56
#define CL_ANC_VLAN_PROTO 60
#define CL_ANC_MAX 64
/* Packet offsets relative to the network header and to the link-layer header. */
#define CL_NET_OFF (-0x100000)
#define CL_LINK_OFF (-0x200000)

#ifdef __cplusplus
}
#endif

#endif
