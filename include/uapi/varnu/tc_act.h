/* Traffic-control actions over routing netlink: the action message types, the 4-byte header
 * after the netlink header, the root and per-action attributes, and the control codes an action
 * returns (and is configured with). Every field is in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_TC_ACT_H
#define _UAPI_VARNU_TC_ACT_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_NEWACTION 48
#define RTM_DELACTION 49
#define RTM_GETACTION 50

/* The header of action messages; replies set every field to 0. */
struct tcamsg {
    unsigned char tca_family;
    unsigned char tca__pad1;
    unsigned short tca__pad2;
};

/* Root attributes of action messages. */
enum {
    TCA_ROOT_UNSPEC,
    TCA_ROOT_TAB = 1,        /* nested: one nest per action (1..32 in requests, from 0 in dumps) */
    TCA_ROOT_FLAGS = 2,      /* 32-bit bit field (value, selector) */
    TCA_ROOT_COUNT = 3,      /* u32: actions in a dump reply (large dumps) */
    TCA_ROOT_TIME_DELTA = 4, /* u32 milliseconds: dump only actions used within it */
    TCA_ROOT_MAX = TCA_ROOT_TIME_DELTA
};
#define TCA_ACT_TAB TCA_ROOT_TAB
#define TCA_ACT_MAX_PRIO 32
/* TCA_ROOT_FLAGS: the only valid flag; a dump then fills messages past 32 actions. */
#define TCA_FLAG_LARGE_DUMP_ON (1u << 0)

/* Attributes of one action. */
enum {
    TCA_ACT_UNSPEC,
    TCA_ACT_KIND = 1,    /* string */
    TCA_ACT_OPTIONS = 2, /* nested, the kind's */
    TCA_ACT_INDEX = 3,   /* u32 */
    TCA_ACT_STATS = 4,   /* statistics nest */
    TCA_ACT_PAD = 5,
    TCA_ACT_COOKIE = 6,  /* binary, at most TC_COOKIE_MAX_SIZE bytes */
    TCA_ACT_FLAGS = 7,   /* accepted and ignored */
    TCA_ACT_MAX = TCA_ACT_FLAGS
};
/* In the nest of a flush reply: the number of actions deleted (u32). */
#define TCA_FCNT_DELETED 6
#define TC_COOKIE_MAX_SIZE 16
#define TC_ACT_KIND_SIZE 16

/* Control codes. */
#define TC_ACT_NONE (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_DROP 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6
#define TC_ACT_REDIRECT 7
#define TC_ACT_TRAP 8
#define TC_ACT_VALUE_MAX TC_ACT_TRAP

/* Extended codes: the top four bits are the opcode, the low 28 its value. */
#define TC_ACT_EXT_SHIFT 28
#define TC_ACT_EXT_VAL_MASK 0x0FFFFFFF
#define TC_ACT_EXT_OPCODE(code) ((code) & ~TC_ACT_EXT_VAL_MASK)
#define TC_ACT_EXT_CMP(code, op) (TC_ACT_EXT_OPCODE(code) == (op))
#define TC_ACT_JUMP (1 << TC_ACT_EXT_SHIFT)
#define TC_ACT_GOTO_CHAIN (2 << TC_ACT_EXT_SHIFT)
#define TC_ACT_EXT_OPCODE_MAX TC_ACT_GOTO_CHAIN
/* A jump's count: the low 9 bits. */
#define TC_ACT_JUMP_MASK 0x1FF

#ifdef __cplusplus
}
#endif

#endif
