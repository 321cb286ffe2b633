/* Traffic-control filters and chains over routing netlink: the filter and chain message
 * types, the shared-block address, the chain-index limit, and the wire form of extended-match
 * trees that classifier kinds carry in their options. The header after the netlink header is
 * the struct tcmsg of pkt_sched.h; every field is in host byte order except the protocol in
 * the lower half of tcm_info, which is in network byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_PKT_CLS_H
#define _UAPI_VARNU_PKT_CLS_H

#include "pkt_sched.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_NEWCHAIN 100
#define RTM_DELCHAIN 101
#define RTM_GETCHAIN 102

/* tcm_ifindex value that addresses a shared block; tcm_parent then holds the block index. */
#define TC_IFINDEX_BLOCK 0xFFFFFFFFu
/* The largest chain index TCA_CHAIN may name. */
#define TC_CHAIN_INDEX_MAX 0x0FFFFFFFu

/* tcm_info of filter messages: priority in the upper half, protocol in the lower half. */
#define TC_FILTER_INFO(prio, proto) (((unsigned int)(prio) << 16) | ((unsigned int)(proto) & 0xFFFFu))

/* ---- extended-match trees ---- */

/* The nest a classifier kind names for its tree holds these attributes. */
enum {
    TCA_EMATCH_TREE_UNSPEC,
    TCA_EMATCH_TREE_HDR = 1,  /* struct tcf_ematch_tree_hdr */
    TCA_EMATCH_TREE_LIST = 2, /* nested: attributes 1..n, one struct tcf_em_hdr + data each */
    TCA_EMATCH_TREE_MAX = TCA_EMATCH_TREE_LIST
};

struct tcf_ematch_tree_hdr {
    unsigned short nmatches;
    unsigned short progid;
};

struct tcf_em_hdr {
    unsigned short matchid;
    unsigned short kind;
    unsigned short flags;
    unsigned short pad;
};

/* The match kind of a container: its data is the u32 index of the first match it evaluates. */
#define TCF_EM_CONTAINER 0

/* tcf_em_hdr.flags */
#define TCF_EM_REL_END 0
#define TCF_EM_REL_AND 1
#define TCF_EM_REL_OR 2
#define TCF_EM_REL_MASK 3
#define TCF_EM_INVERT 4
#define TCF_EM_SIMPLE 8

#ifdef __cplusplus
}
#endif

#endif
