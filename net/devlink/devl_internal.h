// What the devlink sources share among themselves: the request handlers that the family's
// command table names, and the steps one kind's code needs of another's.
#pragma once

#include <net/devlink.h>

namespace varnu {

// ---- the instance (core.cpp) ----
int devlink_nl_cmd_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_eswitch_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_eswitch_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_reload(skbuff* skb, genl_request_info* info);
// A dump handler's own parse of its request (the pre-request hook does not run for dumps):
// `tb` has DL_ATTR_MAX + 1 slots. -EINVAL with "Invalid header length" for a short request.
[[nodiscard]] int devlink_nl_dump_parse(nl_callback* cb, nla_header** tb);

// ---- ports (port.cpp) ----
int devlink_nl_cmd_port_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_port_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_port_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_port_split_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_port_unsplit_doit(skbuff* skb, genl_request_info* info);

// ---- shared buffers (sb.cpp) ----
[[nodiscard]] devlink_sb* devlink_sb_find(devlink* dl, u32 index);
int devlink_nl_cmd_sb_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_sb_pool_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_pool_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_sb_pool_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_port_pool_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_port_pool_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_sb_port_pool_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_tc_pool_bind_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_tc_pool_bind_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_sb_tc_pool_bind_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_occ_snapshot_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_sb_occ_max_clear_doit(skbuff* skb, genl_request_info* info);

// ---- dpipe (dpipe.cpp) ----
int devlink_nl_cmd_dpipe_table_get(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_dpipe_entries_get(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_dpipe_headers_get(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_dpipe_table_counters_set(skbuff* skb, genl_request_info* info);
[[nodiscard]] devlink_dpipe_table* devlink_dpipe_table_find(list_head* tables, const char* name);

// ---- resources (resource.cpp) ----
int devlink_nl_cmd_resource_set(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_resource_dump(skbuff* skb, genl_request_info* info);

// ---- parameters, regions, reporters, information and flash, traps ----
int devlink_nl_cmd_param_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_param_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_param_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_port_param_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_port_param_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_port_param_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_region_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_region_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_region_del(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_region_read_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_info_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_info_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_health_reporter_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_health_reporter_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_health_reporter_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_health_reporter_recover_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_health_reporter_diagnose_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_health_reporter_dump_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_health_reporter_dump_clear_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_flash_update(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_trap_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_trap_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_trap_set_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_trap_group_get_doit(skbuff* skb, genl_request_info* info);
int devlink_nl_cmd_trap_group_get_dumpit(skbuff* skb, nl_callback* cb);
int devlink_nl_cmd_trap_group_set_doit(skbuff* skb, genl_request_info* info);

}  // namespace varnu

namespace varnu {

// A multi-part reply: messages of command `cmd` with flag NLM_F_MULTI, each holding the handle
// and one nest `nest_type` with as many of the `n` items as fit (`item(msg, i)` writes item i,
// or nothing, and returns 0, or -EMSGSIZE with its partial nest removed); an item that does
// not fit starts the next message, one that does not fit into an empty message fails the
// command with -EMSGSIZE. NLMSG_DONE ends the reply.
template <typename Item>
int devlink_nl_multi_send(genl_request_info* info, devlink* dl, u8 cmd, int nest_type, size_t n, Item item)
{
    skbuff* msg = nullptr;
    size_t i = 0;
    do {
        if (msg) {
            int err = devlink_nl_reply(msg, info);
            if (err)
                return err;
        }
        msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        void* hdr = devlink_nl_msg_start(msg, dl, info->snd_portid, info->snd_seq, NLM_F_MULTI, cmd);
        nla_header* nest = hdr ? nla_nest_open_unmarked(msg, nest_type) : nullptr;
        if (!nest) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
        size_t first = i;
        for (; i < n; i++) {
            int err = item(msg, i);
            if (err == -EMSGSIZE)
                break;
            if (err) {
                kfree_skb(msg);
                return err;
            }
        }
        if (i == first && i < n) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
        nla_nest_close(msg, nest);
        genlmsg_end(msg, hdr);
    } while (i < n);
    return devlink_nl_multi_done(msg, info);
}

// The n-th entry of a list, or null.
template <typename T>
T* devlink_list_nth(list_head* head, list_head T::*link, size_t n)
{
    for (T* e : list_entries(head, link))
        if (n-- == 0)
            return e;
    return nullptr;
}

}  // namespace varnu
