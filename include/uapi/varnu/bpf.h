/* The bpf system call (number 361) as user space sees it: command numbers, map, program and
 * attach types, flags, the 112-byte attribute record with one layout per command, the map and
 * program information records, helper numbers and the 8-byte instruction. Every field is
 * big-endian like all memory here; 64-bit address fields carry a user address in their low
 * word. Unused bytes of a record must be zero. Shared with usr/. */
#ifndef _UAPI_VARNU_BPF_H
#define _UAPI_VARNU_BPF_H

#include "bpf_test_run.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BPF_SYSCALL_NR 361

/* One record of a program's line information (16 bytes): the first instruction it applies to
 * (up to the next record), the offsets of the source file's name and of the line's text in the
 * BTF string section, and the line and column as the loader gave them. */
struct bpf_line_info {
    unsigned int insn_off;
    unsigned int file_name_off;
    unsigned int line_off;
    unsigned int line_col;
};

/* One record of a program's function information (8 bytes): the instruction where a
 * subprogram starts and the BTF id of its function type. A loader's records may be longer;
 * the bytes past these 8 must then be zero. */
struct bpf_func_info {
    unsigned int insn_off;
    unsigned int type_id;
};

/* Commands. */
#define BPF_CMD_MAP_CREATE 0
#define BPF_CMD_MAP_LOOKUP 1
#define BPF_CMD_MAP_UPDATE 2
#define BPF_CMD_MAP_DELETE 3
#define BPF_CMD_MAP_NEXT_KEY 4
#define BPF_CMD_PROG_LOAD 5
#define BPF_CMD_OBJ_PIN 6
#define BPF_CMD_OBJ_GET 7
#define BPF_CMD_PROG_ATTACH 8
#define BPF_CMD_PROG_DETACH 9
#define BPF_CMD_PROG_TEST_RUN 10
#define BPF_CMD_PROG_NEXT_ID 11
#define BPF_CMD_MAP_NEXT_ID 12
#define BPF_CMD_PROG_FD_BY_ID 13
#define BPF_CMD_MAP_FD_BY_ID 14
#define BPF_CMD_OBJ_INFO_BY_FD 15
#define BPF_CMD_PROG_QUERY 16
#define BPF_CMD_RAW_TP_OPEN 17
#define BPF_CMD_BTF_LOAD 18
#define BPF_CMD_BTF_FD_BY_ID 19
#define BPF_CMD_TASK_FD_QUERY 20
#define BPF_CMD_MAP_LOOKUP_DELETE 21
#define BPF_CMD_MAP_FREEZE 22
#define BPF_CMD_BTF_NEXT_ID 23
#define BPF_CMD_COUNT 24

/* The attribute record's size; a caller may pass up to one page if the excess is zero. */
#define BPF_ATTR_SIZE 112
#define BPF_ATTR_SIZE_MAX 4096

/* Error answered for a type or operation this system does not support. */
#define BPF_ENOTSUPP 524

/* Map types (an absent number is unknown). */
#define BPF_MAPTYPE_HASH 1
#define BPF_MAPTYPE_ARRAY 2
#define BPF_MAPTYPE_PROG_ARRAY 3
#define BPF_MAPTYPE_PERF_EVENT_ARRAY 4
#define BPF_MAPTYPE_PERCPU_HASH 5
#define BPF_MAPTYPE_PERCPU_ARRAY 6
#define BPF_MAPTYPE_STACK_TRACE 7 /* named by the verifier's rules; cannot be created */
#define BPF_MAPTYPE_CGROUP_ARRAY 8
#define BPF_MAPTYPE_LRU_HASH 9
#define BPF_MAPTYPE_LRU_PERCPU_HASH 10
#define BPF_MAPTYPE_LPM_TRIE 11
#define BPF_MAPTYPE_ARRAY_OF_MAPS 12
#define BPF_MAPTYPE_HASH_OF_MAPS 13
#define BPF_MAPTYPE_DEVMAP 14
#define BPF_MAPTYPE_SOCKMAP 15       /* cannot be created */
#define BPF_MAPTYPE_CPUMAP 16
#define BPF_MAPTYPE_XSKMAP 17        /* cannot be created */
#define BPF_MAPTYPE_SOCKHASH 18      /* cannot be created */
#define BPF_MAPTYPE_CGROUP_STORAGE 19
#define BPF_MAPTYPE_REUSEPORT_SOCKARRAY 20
#define BPF_MAPTYPE_PERCPU_CGROUP_STORAGE 21
#define BPF_MAPTYPE_QUEUE 22
#define BPF_MAPTYPE_STACK 23
#define BPF_MAPTYPE_SK_STORAGE 24
#define BPF_MAPTYPE_DEVMAP_HASH 25
#define BPF_MAPTYPE_COUNT 26

/* Program types (an absent number is unknown; 0 marks converted classic filters). */
#define BPF_PROGTYPE_SOCKET_FILTER 1
#define BPF_PROGTYPE_TC_CLASSIFIER 3
#define BPF_PROGTYPE_TC_ACTION 4
#define BPF_PROGTYPE_XDP 6
#define BPF_PROGTYPE_PERF_EVENT 7    /* named by the verifier's rules; cannot be loaded */
#define BPF_PROGTYPE_CGROUP_SKB 8
#define BPF_PROGTYPE_CGROUP_SOCK 9
#define BPF_PROGTYPE_LWT_IN 10
#define BPF_PROGTYPE_LWT_OUT 11
#define BPF_PROGTYPE_LWT_XMIT 12
#define BPF_PROGTYPE_SOCK_OPS 13
#define BPF_PROGTYPE_STREAM_SKB 14
#define BPF_PROGTYPE_CGROUP_DEVICE 15
#define BPF_PROGTYPE_SK_MSG 16
#define BPF_PROGTYPE_CGROUP_SOCK_ADDR 18
#define BPF_PROGTYPE_LWT_SEG6LOCAL 19
#define BPF_PROGTYPE_RC_DECODER 20   /* cannot be loaded */
#define BPF_PROGTYPE_SK_REUSEPORT 21
#define BPF_PROGTYPE_FLOW_DISSECTOR 22
#define BPF_PROGTYPE_CGROUP_SYSCTL 23
#define BPF_PROGTYPE_CGROUP_SOCKOPT 25
#define BPF_PROGTYPE_COUNT 26

/* Attach types. */
#define CG_ATTACH_INGRESS 0
#define CG_ATTACH_EGRESS 1
#define CG_ATTACH_SOCK_CREATE 2
#define CG_ATTACH_SOCK_OPS 3
#define SKB_ATTACH_4 4
#define SKB_ATTACH_5 5
#define CG_ATTACH_DEVICE 6
#define MSG_ATTACH_7 7
#define CG_ATTACH_BIND4 8
#define CG_ATTACH_BIND6 9
#define CG_ATTACH_CONNECT4 10
#define CG_ATTACH_CONNECT6 11
#define CG_ATTACH_POST_BIND4 12
#define CG_ATTACH_POST_BIND6 13
#define CG_ATTACH_UDP4_SENDMSG 14
#define CG_ATTACH_UDP6_SENDMSG 15
#define RC_ATTACH_16 16
#define FLOW_DISSECTOR_ATTACH 17
#define CG_ATTACH_SYSCTL 18
#define CG_ATTACH_UDP4_RECVMSG 19
#define CG_ATTACH_UDP6_RECVMSG 20
#define CG_ATTACH_GETSOCKOPT 21
#define CG_ATTACH_SETSOCKOPT 22
#define BPF_ATTACH_TYPE_COUNT 23
/* Bit n set for every control-group attach type n. */
#define BPF_CGROUP_ATTACH_MASK 0x7cff4fu

/* Attach flags (command 8). */
#define BPF_ATTACH_ALLOW_OVERRIDE 0x1u
#define BPF_ATTACH_ALLOW_MULTI 0x2u
/* Query flags (command 16). */
#define BPF_QUERY_EFFECTIVE 0x1u

/* Map flags at create. */
#define BPF_MAPF_NO_PREALLOC 0x1u
#define BPF_MAPF_NO_COMMON_LRU 0x2u
#define BPF_MAPF_NUMA_NODE 0x4u
#define BPF_MAPF_RDONLY 0x8u        /* the creating descriptor is read only */
#define BPF_MAPF_WRONLY 0x10u       /* the creating descriptor is write only */
#define BPF_MAPF_ZERO_SEED 0x40u
#define BPF_MAPF_RDONLY_PROG 0x80u  /* programs may only read */
#define BPF_MAPF_WRONLY_PROG 0x100u /* programs may only write */
#define BPF_MAPF_CLONE 0x200u       /* socket storage: copied to a cloned socket */

/* File flags of the object get and map get-by-id commands (same bits as the map flags). */
#define BPF_FILEF_RDONLY 0x8u
#define BPF_FILEF_WRONLY 0x10u

/* Element update flags (64-bit; bit 0x4 may be or-ed into any of the first three). */
#define BPF_ELEM_ANY 0u
#define BPF_ELEM_NOEXIST 1u
#define BPF_ELEM_EXIST 2u
#define BPF_ELEM_LOCK 4u

/* Program load flags (offset 44). */
#define BPF_LOADF_STRICT_ALIGNMENT 0x1u
#define BPF_LOADF_ANY_ALIGNMENT 0x2u
#define BPF_LOADF_TEST_RND_HI32 0x4u
#define BPF_LOADF_TEST_STATE_FREQ 0x8u
#define BPF_LOADF_ALL 0xfu

/* Instruction limits of a load. */
#define BPF_LOAD_MAX_INSNS_PRIV 1000000u
#define BPF_LOAD_MAX_INSNS_UNPRIV 4096u

/* Object names: at most 15 characters and a NUL. */
#define BPF_OBJ_NAME_LEN 16

/* The 8-byte instruction as a loader writes it: opcode, destination register in the high
 * nibble and source register in the low nibble of byte 1, signed offset, signed immediate. */
struct bpf_user_insn {
    unsigned char code;
    unsigned char regs;
    short off;
    int imm;
};
#define BPF_USER_INSN_DST(i) ((unsigned)((i).regs >> 4))
#define BPF_USER_INSN_SRC(i) ((unsigned)((i).regs & 0x0f))
#define BPF_USER_INSN_REGS(dst, src) ((unsigned char)(((dst) << 4) | ((src) & 0x0f)))

/* Source-register values of a 64-bit immediate load (0x18) that name a map. */
#define BPF_LD_IMM64_MAP_FD 1
#define BPF_LD_IMM64_MAP_VALUE 2
/* Source-register value of a call (0x85) that calls a subprogram. */
#define BPF_CALL_SUBPROG 1

/* Per-command layouts; byte offsets in the comments. */
struct bpf_attr_map_create {            /* command 0 */
    unsigned int map_type;              /* 0 */
    unsigned int key_size;              /* 4 */
    unsigned int value_size;            /* 8 */
    unsigned int max_entries;           /* 12 */
    unsigned int map_flags;             /* 16 */
    unsigned int inner_map_fd;          /* 20 */
    unsigned int numa_node;             /* 24 */
    char map_name[BPF_OBJ_NAME_LEN];    /* 28 */
    unsigned int map_ifindex;           /* 44 */
    unsigned int btf_fd;                /* 48 */
    unsigned int btf_key_type_id;       /* 52 */
    unsigned int btf_value_type_id;     /* 56 */
};                                      /* zero from 60 */

struct bpf_attr_elem {                  /* commands 1 to 4, 21 */
    unsigned int map_fd;                /* 0 */
    unsigned int pad0;                  /* 4 */
    unsigned long long key;             /* 8 */
    unsigned long long value;           /* 16: the next-key buffer for command 4 */
    unsigned long long flags;           /* 24 */
};

struct bpf_attr_map_freeze {            /* command 22 */
    unsigned int map_fd;
};

struct bpf_attr_prog_load {             /* command 5 */
    unsigned int prog_type;             /* 0 */
    unsigned int insn_cnt;              /* 4 */
    unsigned long long insns;           /* 8 */
    unsigned long long reserved;        /* 16 */
    unsigned int log_level;             /* 24 */
    unsigned int log_size;              /* 28 */
    unsigned long long log_buf;         /* 32 */
    unsigned int kern_version;          /* 40 */
    unsigned int prog_flags;            /* 44 */
    char prog_name[BPF_OBJ_NAME_LEN];   /* 48 */
    unsigned int prog_ifindex;          /* 64 */
    unsigned int expected_attach_type;  /* 68 */
    unsigned int prog_btf_fd;           /* 72 */
    unsigned int func_info_rec_size;    /* 76 */
    unsigned long long func_info;       /* 80 */
    unsigned int func_info_cnt;         /* 88 */
    unsigned int line_info_rec_size;    /* 92 */
    unsigned long long line_info;       /* 96 */
    unsigned int line_info_cnt;         /* 104 */
};                                      /* zero from 108 */

struct bpf_attr_obj {                   /* commands 6, 7 */
    unsigned long long pathname;        /* 0 */
    unsigned int bpf_fd;                /* 8 */
    unsigned int file_flags;            /* 12 */
};

struct bpf_attr_attach {                /* commands 8, 9 */
    unsigned int target_fd;             /* 0 */
    unsigned int attach_bpf_fd;         /* 4 */
    unsigned int attach_type;           /* 8 */
    unsigned int attach_flags;          /* 12 */
};

struct bpf_attr_next_id {               /* commands 11, 12, 23 */
    unsigned int start_id;              /* 0 */
    unsigned int next_id;               /* 4, written */
};

struct bpf_attr_by_id {                 /* commands 13, 14, 19 */
    unsigned int id;                    /* 0: program, map or BTF id */
    unsigned int unused;                /* 4: ignored */
    unsigned int open_flags;            /* 8: command 14 only */
};

struct bpf_attr_info {                  /* command 15 */
    unsigned int bpf_fd;                /* 0 */
    unsigned int info_len;              /* 4, read and written */
    unsigned long long info;            /* 8 */
};

struct bpf_attr_query {                 /* command 16 */
    unsigned int target_fd;             /* 0 */
    unsigned int attach_type;           /* 4 */
    unsigned int query_flags;           /* 8 */
    unsigned int attach_flags;          /* 12, written */
    unsigned long long prog_ids;        /* 16 */
    unsigned int prog_cnt;              /* 24, read and written */
};

struct bpf_attr_raw_tp {                /* command 17 */
    unsigned long long name;            /* 0 */
    unsigned int prog_fd;               /* 8 */
};

struct bpf_attr_btf_load {              /* command 18 */
    unsigned long long btf;             /* 0 */
    unsigned long long btf_log_buf;     /* 8 */
    unsigned int btf_size;              /* 16 */
    unsigned int btf_log_size;          /* 20 */
    unsigned int btf_log_level;         /* 24 */
};

struct bpf_attr_task_fd_query {         /* command 20 */
    unsigned int pid;                   /* 0 */
    unsigned int fd;                    /* 4 */
    unsigned int flags;                 /* 8 */
    unsigned int buf_len;               /* 12 */
    unsigned long long buf;             /* 16 */
    unsigned int prog_id;               /* 24 */
    unsigned int fd_type;               /* 28 */
    unsigned long long probe_offset;    /* 32 */
    unsigned long long probe_addr;      /* 40 */
};

union bpf_attr {
    /* First, so that an empty initializer ({} in C++) zeroes the whole record. */
    unsigned char bytes[BPF_ATTR_SIZE];
    struct bpf_attr_map_create map_create;
    struct bpf_attr_elem elem;
    struct bpf_attr_map_freeze freeze;
    struct bpf_attr_prog_load load;
    struct bpf_attr_obj obj;
    struct bpf_attr_attach attach;
    struct prog_test_run_request test;  /* command 10, zero from 64 */
    struct bpf_attr_next_id next_id;
    struct bpf_attr_by_id by_id;
    struct bpf_attr_info info;
    struct bpf_attr_query query;
    struct bpf_attr_raw_tp raw_tp;
    struct bpf_attr_btf_load btf_load;
    struct bpf_attr_task_fd_query task_fd_query;
};

/* Map information (80 bytes, written whole by the system). */
struct bpf_map_info {
    unsigned int type;                  /* 0 */
    unsigned int id;                    /* 4 */
    unsigned int key_size;              /* 8 */
    unsigned int value_size;            /* 12 */
    unsigned int max_entries;           /* 16 */
    unsigned int map_flags;             /* 20 */
    char name[BPF_OBJ_NAME_LEN];        /* 24 */
    unsigned int ifindex;               /* 40 */
    unsigned int pad0;                  /* 44 */
    unsigned long long netns_dev;       /* 48 */
    unsigned long long netns_ino;       /* 56 */
    unsigned int btf_id;                /* 64 */
    unsigned int btf_key_type_id;       /* 68 */
    unsigned int btf_value_type_id;     /* 72 */
    unsigned int pad1;                  /* 76 */
};
#define BPF_MAP_INFO_SIZE 80

/* BTF information (16 bytes). */
struct bpf_btf_info {
    unsigned long long btf;             /* 0: buffer for the blob */
    unsigned int btf_size;              /* 8: the buffer's size; the blob's on return */
    unsigned int id;                    /* 12, written */
};
#define BPF_BTF_INFO_SIZE 16

/* Program information (208 bytes). Fields the system does not write keep the caller's. */
struct bpf_prog_info {
    unsigned int type;                  /* 0 */
    unsigned int id;                    /* 4 */
    unsigned char tag[8];               /* 8 */
    unsigned int jited_prog_len;        /* 16 */
    unsigned int xlated_prog_len;       /* 20 */
    unsigned long long jited_prog_insns;   /* 24 */
    unsigned long long xlated_prog_insns;  /* 32 */
    unsigned long long load_time;       /* 40: ns since boot */
    unsigned int created_by_uid;        /* 48 */
    unsigned int nr_map_ids;            /* 52 */
    unsigned long long map_ids;         /* 56 */
    char name[BPF_OBJ_NAME_LEN];        /* 64 */
    unsigned int ifindex;               /* 80 */
    unsigned int flags;                 /* 84: bit 31 reserved, written 0 */
    unsigned long long netns_dev;       /* 88 */
    unsigned long long netns_ino;       /* 96 */
    unsigned int nr_jited_ksyms;        /* 104 */
    unsigned int nr_jited_func_lens;    /* 108 */
    unsigned long long jited_ksyms;     /* 112 */
    unsigned long long jited_func_lens; /* 120 */
    unsigned int btf_id;                /* 128 */
    unsigned int func_info_rec_size;    /* 132 */
    unsigned long long func_info;       /* 136 */
    unsigned int nr_func_info;          /* 144 */
    unsigned int nr_line_info;          /* 148 */
    unsigned long long line_info;       /* 152 */
    unsigned long long jited_line_info; /* 160 */
    unsigned int nr_jited_line_info;    /* 168 */
    unsigned int line_info_rec_size;    /* 172 */
    unsigned int jited_line_info_rec_size; /* 176 */
    unsigned int nr_prog_tags;          /* 180 */
    unsigned long long prog_tags;       /* 184 */
    unsigned long long run_time_ns;     /* 192 */
    unsigned long long run_cnt;         /* 200 */
};
#define BPF_PROG_INFO_SIZE 208
#define BPF_BTF_INFO_SIZE 16

/* Helper numbers (the immediate of a call with source register 0). */
enum bpf_helper_id {
    BPF_HELPER_UNSPEC = 0,
    BPF_HELPER_MAP_LOOKUP_ELEM = 1,
    BPF_HELPER_MAP_UPDATE_ELEM = 2,
    BPF_HELPER_MAP_DELETE_ELEM = 3,
    BPF_HELPER_PROBE_READ = 4,
    BPF_HELPER_KTIME_GET_NS = 5,
    BPF_HELPER_TRACE_PRINTK = 6,
    BPF_HELPER_GET_PRANDOM_U32 = 7,
    BPF_HELPER_GET_SMP_PROCESSOR_ID = 8,
    BPF_HELPER_SKB_STORE_BYTES = 9,
    BPF_HELPER_L3_CSUM_REPLACE = 10,
    BPF_HELPER_L4_CSUM_REPLACE = 11,
    BPF_HELPER_TAIL_CALL = 12,
    BPF_HELPER_CLONE_REDIRECT = 13,
    BPF_HELPER_GET_CURRENT_PID_TGID = 14,
    BPF_HELPER_GET_CURRENT_UID_GID = 15,
    BPF_HELPER_GET_CURRENT_COMM = 16,
    BPF_HELPER_GET_CGROUP_CLASSID = 17,
    BPF_HELPER_SKB_VLAN_PUSH = 18,
    BPF_HELPER_SKB_VLAN_POP = 19,
    BPF_HELPER_SKB_GET_TUNNEL_KEY = 20,
    BPF_HELPER_SKB_SET_TUNNEL_KEY = 21,
    BPF_HELPER_PERF_EVENT_READ = 22,
    BPF_HELPER_REDIRECT = 23,
    BPF_HELPER_GET_ROUTE_REALM = 24,
    BPF_HELPER_PERF_EVENT_OUTPUT = 25,
    BPF_HELPER_SKB_LOAD_BYTES = 26,
    BPF_HELPER_GET_STACKID = 27,
    BPF_HELPER_CSUM_DIFF = 28,
    BPF_HELPER_SKB_GET_TUNNEL_OPT = 29,
    BPF_HELPER_SKB_SET_TUNNEL_OPT = 30,
    BPF_HELPER_SKB_CHANGE_PROTO = 31,
    BPF_HELPER_SKB_CHANGE_TYPE = 32,
    BPF_HELPER_SKB_UNDER_CGROUP = 33,
    BPF_HELPER_GET_HASH_RECALC = 34,
    BPF_HELPER_GET_CURRENT_TASK = 35,
    BPF_HELPER_PROBE_WRITE_USER = 36,
    BPF_HELPER_CURRENT_TASK_UNDER_CGROUP = 37,
    BPF_HELPER_SKB_CHANGE_TAIL = 38,
    BPF_HELPER_SKB_PULL_DATA = 39,
    BPF_HELPER_CSUM_UPDATE = 40,
    BPF_HELPER_SET_HASH_INVALID = 41,
    BPF_HELPER_GET_NUMA_NODE_ID = 42,
    BPF_HELPER_SKB_CHANGE_HEAD = 43,
    BPF_HELPER_XDP_ADJUST_HEAD = 44,
    BPF_HELPER_PROBE_READ_STR = 45,
    BPF_HELPER_GET_SOCKET_COOKIE = 46,
    BPF_HELPER_GET_SOCKET_UID = 47,
    BPF_HELPER_SET_HASH = 48,
    BPF_HELPER_SETSOCKOPT = 49,
    BPF_HELPER_SKB_ADJUST_ROOM = 50,
    BPF_HELPER_REDIRECT_MAP = 51,
    BPF_HELPER_SK_REDIRECT_MAP = 52,
    BPF_HELPER_SOCK_MAP_UPDATE = 53,
    BPF_HELPER_XDP_ADJUST_META = 54,
    BPF_HELPER_PERF_EVENT_READ_VALUE = 55,
    BPF_HELPER_PERF_PROG_READ_VALUE = 56,
    BPF_HELPER_GETSOCKOPT = 57,
    BPF_HELPER_OVERRIDE_RETURN = 58,
    BPF_HELPER_SOCK_OPS_CB_FLAGS_SET = 59,
    BPF_HELPER_MSG_REDIRECT_MAP = 60,
    BPF_HELPER_MSG_APPLY_BYTES = 61,
    BPF_HELPER_MSG_CORK_BYTES = 62,
    BPF_HELPER_MSG_PULL_DATA = 63,
    BPF_HELPER_BIND = 64,
    BPF_HELPER_XDP_ADJUST_TAIL = 65,
    BPF_HELPER_SKB_GET_XFRM_STATE = 66,
    BPF_HELPER_GET_STACK = 67,
    BPF_HELPER_SKB_LOAD_BYTES_RELATIVE = 68,
    BPF_HELPER_FIB_LOOKUP = 69,
    BPF_HELPER_SOCK_HASH_UPDATE = 70,
    BPF_HELPER_MSG_REDIRECT_HASH = 71,
    BPF_HELPER_SK_REDIRECT_HASH = 72,
    BPF_HELPER_LWT_PUSH_ENCAP = 73,
    BPF_HELPER_LWT_SEG6_STORE_BYTES = 74,
    BPF_HELPER_LWT_SEG6_ADJUST_SRH = 75,
    BPF_HELPER_LWT_SEG6_ACTION = 76,
    BPF_HELPER_RC_REPEAT = 77,
    BPF_HELPER_RC_KEYDOWN = 78,
    BPF_HELPER_SKB_CGROUP_ID = 79,
    BPF_HELPER_GET_CURRENT_CGROUP_ID = 80,
    BPF_HELPER_GET_LOCAL_STORAGE = 81,
    BPF_HELPER_SK_SELECT_REUSEPORT = 82,
    BPF_HELPER_SKB_ANCESTOR_CGROUP_ID = 83,
    BPF_HELPER_SK_LOOKUP_TCP = 84,
    BPF_HELPER_SK_LOOKUP_UDP = 85,
    BPF_HELPER_SK_RELEASE = 86,
    BPF_HELPER_MAP_PUSH_ELEM = 87,
    BPF_HELPER_MAP_POP_ELEM = 88,
    BPF_HELPER_MAP_PEEK_ELEM = 89,
    BPF_HELPER_MSG_PUSH_DATA = 90,
    BPF_HELPER_MSG_POP_DATA = 91,
    BPF_HELPER_RC_POINTER_REL = 92,
    BPF_HELPER_SPIN_LOCK = 93,
    BPF_HELPER_SPIN_UNLOCK = 94,
    BPF_HELPER_SK_FULLSOCK = 95,
    BPF_HELPER_TCP_SOCK = 96,
    BPF_HELPER_SKB_ECN_SET_CE = 97,
    BPF_HELPER_GET_LISTENER_SOCK = 98,
    BPF_HELPER_SKC_LOOKUP_TCP = 99,
    BPF_HELPER_TCP_CHECK_SYNCOOKIE = 100,
    BPF_HELPER_SYSCTL_GET_NAME = 101,
    BPF_HELPER_SYSCTL_GET_CURRENT_VALUE = 102,
    BPF_HELPER_SYSCTL_GET_NEW_VALUE = 103,
    BPF_HELPER_SYSCTL_SET_NEW_VALUE = 104,
    BPF_HELPER_STRTOL = 105,
    BPF_HELPER_STRTOUL = 106,
    BPF_HELPER_SK_STORAGE_GET = 107,
    BPF_HELPER_SK_STORAGE_DELETE = 108,
    BPF_HELPER_SEND_SIGNAL = 109,
    BPF_HELPER_TCP_GEN_SYNCOOKIE = 110,
    BPF_HELPER_COUNT = 111
};


/* The tunnel key that bpf_skb_get_tunnel_key fills and bpf_skb_set_tunnel_key reads (28
 * bytes, host order). Shorter records of 22 and 24 bytes are the prefix; 8 bytes (id and IPv4
 * address) too, read only from IPv4 tunnel information. */
struct tunnel_key_record {
    unsigned int tunnel_id;
    union {
        unsigned int remote_ipv4;
        unsigned int remote_ipv6[4];
    };
    unsigned char tunnel_tos;
    unsigned char tunnel_ttl;
    unsigned short tunnel_reserved; /* 0 on set */
    unsigned int tunnel_label;
};
#define TUNNEL_KEY_RECORD_SIZE 28
/* Flags of the tunnel-key helpers (set accepts all four, get only the first). */
#define TUNNEL_KEY_F_IPV6 0x1
#define TUNNEL_KEY_F_ZERO_CSUM_TX 0x2
#define TUNNEL_KEY_F_DONT_FRAGMENT 0x4
#define TUNNEL_KEY_F_SEQ_NUMBER 0x8

/* One IPsec state of a packet's security path, as bpf_skb_get_xfrm_state fills it (28 bytes):
 * the request id and family in host order, the SPI and the remote (destination) address as
 * the packet carries them, in network order. */
struct xfrm_state_record {
    unsigned int reqid;
    unsigned int spi;
    unsigned short family;
    unsigned short reserved;
    union {
        unsigned int remote_ipv4;
        unsigned int remote_ipv6[4];
    };
};
#define XFRM_STATE_RECORD_SIZE 28

/* bpf_skb_adjust_room's flags and modes. */
#define ADJ_ROOM_NET 0
#define ADJ_ROOM_MAC 1
#define ADJ_ROOM_FIXED_GSO (1ull << 0)
#define ADJ_ROOM_ENCAP_L3_IPV4 (1ull << 1)
#define ADJ_ROOM_ENCAP_L3_IPV6 (1ull << 2)
#define ADJ_ROOM_ENCAP_L4_GRE (1ull << 3)
#define ADJ_ROOM_ENCAP_L4_UDP (1ull << 4)
#define ADJ_ROOM_ENCAP_L2(len) (((unsigned long long)(len) & 0xff) << 56)

/* The flow-keys record a flow-dissector program (type 22) fills, 56 bytes: offsets of the
 * network and transport headers from the frame, the kind of the addresses, the fragment and
 * encapsulation flags, the IP protocol, then in network order the network protocol and the
 * ports, the addresses, and the flow label; the dissection flags at 48 are the caller's. */
struct flow_dissector_keys {
    unsigned short nhoff;
    unsigned short thoff;
    unsigned short addr_proto;
    unsigned char is_frag;
    unsigned char is_first_frag;
    unsigned char is_encap;
    unsigned char ip_proto;
    unsigned short n_proto;
    unsigned short sport;
    unsigned short dport;
    union {
        struct {
            unsigned int ipv4_src;
            unsigned int ipv4_dst;
        };
        struct {
            unsigned int ipv6_src[4];
            unsigned int ipv6_dst[4];
        };
    };
    unsigned int flags;
    unsigned int flow_label;
};
#define FLOW_DISSECTOR_KEYS_SIZE 56

/* The context records that programs of the networking types load from (and, where their type
 * allows, store to), laid out as the kernel's context conversions read them. The pointer
 * fields of the message and reuseport contexts are 8 bytes wide, the XDP context's 4. */
struct skb_context { /* types 1, 3, 4, 8, 10, 11, 12, 14, 19, and 22 (three fields of it) */
    unsigned int len;
    unsigned int pkt_type;
    unsigned int mark;
    unsigned int queue_mapping;
    unsigned int protocol; /* network order */
    unsigned int vlan_present;
    unsigned int vlan_tci;
    unsigned int vlan_proto;
    unsigned int priority;
    unsigned int rx_device_index;
    unsigned int device_index;
    unsigned int tc_index;
    unsigned int cb[5];
    unsigned int hash;
    unsigned int tc_classid;
    unsigned int data;
    unsigned int data_end;
    unsigned int napi_id;
    /* the buffer's socket */
    unsigned int family;
    unsigned int peer_addr4;
    unsigned int local_addr4;
    unsigned int peer_addr6[4];
    unsigned int local_addr6[4];
    unsigned int peer_port; /* network order */
    unsigned int local_port;
    unsigned int meta_start;
    unsigned long long flow_keys;
    unsigned long long tstamp;
    unsigned int wire_len;
    unsigned int gso_segs;
    unsigned long long sk;
};

struct xdp_context { /* type 6 */
    unsigned int data;
    unsigned int data_end;
    unsigned int meta_start;
    unsigned int rx_device_index;
    unsigned int rx_queue_index;
};

struct msg_context { /* type 16: the message's socket's addresses and ports */
    unsigned long long data;
    unsigned long long data_end;
    unsigned int family;
    unsigned int peer_addr4;
    unsigned int local_addr4;
    unsigned int peer_addr6[4];
    unsigned int local_addr6[4];
    unsigned int peer_port;
    unsigned int local_port;
    unsigned int total_size;
};

struct reuseport_context { /* type 21 */
    unsigned long long data;
    unsigned long long data_end;
    unsigned int length;
    unsigned int link_protocol;
    unsigned int ip_protocol;
    unsigned int bound_to_any;
    unsigned int flow_hash;
    unsigned int pad;
};

struct sock_context { /* type 9, and the socket views that helpers return */
    unsigned int bound_ifindex;
    unsigned int family;
    unsigned int type;
    unsigned int protocol;
    unsigned int mark;
    unsigned int priority;
    unsigned int local_addr4;
    unsigned int local_addr6[4];
    unsigned int local_port;
    unsigned int peer_port;
    unsigned int peer_addr4;
    unsigned int peer_addr6[4];
    unsigned int state;
};

struct sock_addr_context { /* type 18: the user's address, the socket, a send's source */
    unsigned int addr_family;
    unsigned int addr4;
    unsigned int addr6[4];
    unsigned int port;
    unsigned int family;
    unsigned int type;
    unsigned int protocol;
    unsigned int msg_source4;
    unsigned int msg_source6[4];
    unsigned int pad;
    unsigned long long socket;
};

struct sock_ops_context { /* type 13: the operation, its arguments or reply, and the socket */
    unsigned int op;
    unsigned int args[4]; /* the reply in args[0] */
    unsigned int family;
    unsigned int peer_addr4;
    unsigned int local_addr4;
    unsigned int peer_addr6[4];
    unsigned int local_addr6[4];
    unsigned int peer_port;
    unsigned int local_port;
    unsigned int is_fullsock;
    /* the TCP fields, 0 unless is_fullsock */
    unsigned int cong_window;
    unsigned int rtt_smoothed_us;
    unsigned int cb_flags;
    unsigned int state;
    unsigned int rtt_floor_us;
    unsigned int slow_start_thresh;
    unsigned int rcv_next;
    unsigned int snd_next;
    unsigned int snd_unacked;
    unsigned int cur_mss;
    unsigned int ecn_bits;
    unsigned int rate_sample_segs;
    unsigned int rate_sample_us;
    unsigned int segs_in_flight;
    unsigned int segs_retrans_out;
    unsigned int retrans_total;
    unsigned int segs_rcvd;
    unsigned int data_segs_rcvd;
    unsigned int segs_sent;
    unsigned int data_segs_sent;
    unsigned int segs_lost_out;
    unsigned int segs_sacked_out;
    unsigned int tx_hash;
    unsigned long long bytes_rcvd;
    unsigned long long bytes_acked;
    unsigned long long sk;
};

/* The contexts of the sysctl (23) and socket-option (25) programs; the device programs' (15)
 * is the kernel's own record. The socket-option context's pointers are 8 bytes wide. */
struct sysctl_access_ctx {
    unsigned int write; /* 1 for a write to the file */
    unsigned int pos;   /* the low 32 bits of the file position */
};

struct sockopt_access_ctx {
    unsigned long long sock;
    unsigned long long buf;
    unsigned long long buf_end;
    int level;
    int name;
    int len;
    int result; /* getsockopt programs only */
};

struct tcp_sock_context { /* what the TCP-socket helper returns: counters of the connection */
    unsigned int cong_window;
    unsigned int rtt_smoothed_us;
    unsigned int rtt_floor_us;
    unsigned int slow_start_thresh;
    unsigned int rcv_next;
    unsigned int snd_next;
    unsigned int snd_unacked;
    unsigned int cur_mss;
    unsigned int ecn_bits;
    unsigned int rate_sample_segs;
    unsigned int rate_sample_us;
    unsigned int segs_in_flight;
    unsigned int segs_retrans_out;
    unsigned int retrans_total;
    unsigned int segs_rcvd;
    unsigned int data_segs_rcvd;
    unsigned int segs_sent;
    unsigned int data_segs_sent;
    unsigned int segs_lost_out;
    unsigned int segs_sacked_out;
    unsigned long long bytes_rcvd;
    unsigned long long bytes_acked;
    unsigned int dsack_rcvd;
    unsigned int delivered_segs;
    unsigned int delivered_ce_segs;
    unsigned int retransmit_count;
};

#ifdef __cplusplus
}
#endif

#endif
