/* Policy-rule messages of routing netlink: the rule header, the generic attributes, the
 * actions and the rule flags. Integers are in host byte order unless noted. Shared with usr/. */
#ifndef _UAPI_VARNU_FIB_RULES_H
#define _UAPI_VARNU_FIB_RULES_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_RULE_ADD 32   /* add; also the type of rule records */
#define RTM_RULE_DEL 33
#define RTM_RULE_QUERY 34 /* dump */

/* The rule header, 12 bytes. */
struct rule_msg {
    unsigned char family;
    unsigned char dst_len;
    unsigned char src_len;
    unsigned char tos;
    unsigned char table;
    unsigned char res1;
    unsigned char res2;
    unsigned char action;
    unsigned int flags;
};

/* Rule flags. */
#define RULE_PERMANENT 0x01
#define RULE_INVERT 0x02
#define RULE_UNRESOLVED 0x04   /* reported: a goto rule without target */
#define RULE_IIF_DETACHED 0x08 /* reported: the input device is absent */
#define RULE_OIF_DETACHED 0x10 /* reported: the output device is absent */

/* Actions. */
#define RULE_ACT_UNSPEC 0
#define RULE_ACT_TO_TABLE 1
#define RULE_ACT_GOTO 2
#define RULE_ACT_NOP 3
#define RULE_ACT_BLACKHOLE 6
#define RULE_ACT_UNREACHABLE 7
#define RULE_ACT_PROHIBIT 8
#define RULE_ACT_POLICY_FAILED 12

/* Attributes. */
#define RULEA_DST 1
#define RULEA_SRC 2
#define RULEA_IIFNAME 3
#define RULEA_GOTO 4
#define RULEA_PRIORITY 6
#define RULEA_FWMARK 10
#define RULEA_FLOW 11
#define RULEA_TUN_ID 12          /* 64 bits, network order */
#define RULEA_SUPPRESS_IFGROUP 13
#define RULEA_SUPPRESS_PREFIXLEN 14
#define RULEA_TABLE 15
#define RULEA_FWMASK 16
#define RULEA_OIFNAME 17
#define RULEA_PAD 18
#define RULEA_L3MDEV 19
#define RULEA_UID_RANGE 20       /* struct rule_uid_range */
#define RULEA_PROTOCOL 21
#define RULEA_IP_PROTO 22
#define RULEA_SPORT_RANGE 23     /* struct rule_port_range */
#define RULEA_DPORT_RANGE 24
#define RULEA_MAX 24

struct rule_uid_range {
    unsigned int start;
    unsigned int end;
};

struct rule_port_range {
    unsigned short start;
    unsigned short end;
};

#ifdef __cplusplus
}
#endif

#endif
