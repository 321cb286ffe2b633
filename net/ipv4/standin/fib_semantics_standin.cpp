// Stand-in for the route-attribute and nexthop code (net/ipv4/fib_semantics.cpp,
// net/ipv4/nexthop.cpp) until it is merged: single-path route infos built from the request's
// interface and gateway, shared when their attributes are equal, so that the trie's sharing
// rules can be exercised. Deleted when the real code lands.
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Keeps route infos on one list, standin_infos, and shares them between equal requests.
// fib_info_create returns the entry that same_info accepts, or builds and links a new one. treeref
// counts the creations an info has answered, and fib_info_release takes them back one by one. The
// last release unlinks the info, marks it dead and drops the clntref reference made at creation;
// at zero the memory is freed through RCU. Most of the remaining functions do nothing or give a
// fixed answer.
hlist_head standin_infos;

// Zero is no wildcard here, unlike in fib_route_paths_match: a request with priority 0 shares only
// an info whose priority is 0.
bool same_info(const fib_info* fi, const fib_route_config* cfg)
{
    const fib_path_common* nhc = &fi->paths[0].common;
    return fi->netns == cfg->info.netns && fi->protocol == cfg->protocol && fi->scope == cfg->scope &&
           fi->type == cfg->type && fi->priority == cfg->priority && fi->prefsrc == cfg->prefsrc &&
           fi->table == cfg->table && nhc->oif == cfg->oif && nhc->gw_family == cfg->gw_family &&
           nhc->gw.ipv4 == cfg->gw.gw4 && nhc->nh_flags == u8(cfg->flags);
}

// One kfree is enough, since the path lies in the same allocation as the info.
void info_free_rcu(rcu_head* head) { kfree(container_of(head, &fib_info::rcu)); }

}  // namespace

fib_info* fib_info_create(fib_route_config* cfg, nl_ext_ack* extack)
{
    // Must precede the scope test, which uses the type as an index into fib_route_type_props.
    if (cfg->type > RTN_MAX)
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    if (cfg->scope < fib_route_type_props[cfg->type].scope || cfg->scope == RT_SCOPE_NOWHERE) {
        nl_set_err_msg(extack, "Invalid scope");
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }
    for (fib_info* fi : hlist_entries(&standin_infos, &fib_info::hash_link)) {
        if (same_info(fi, cfg)) {
            fi->treeref++;
            return fi;
        }
    }
    // The extra room holds paths[0]; zeroing leaves dead and dev clear.
    auto* fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info) + sizeof(fib_ipv4_path), GFP_KERNEL));
    if (!fi)
        return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));
    fi->netns = cfg->info.netns;
    fi->protocol = cfg->protocol;
    fi->scope = cfg->scope;
    fi->type = cfg->type;
    fi->priority = cfg->priority;
    fi->prefsrc = cfg->prefsrc;
    fi->table = cfg->table;
    fi->flags = cfg->flags;
    fi->nhs = 1;
    fib_ipv4_path* nh = &fi->paths[0];
    nh->parent = fi;
    nh->common.family = 2;
    nh->common.oif = cfg->oif;
    nh->common.gw_family = cfg->gw_family;
    nh->common.gw.ipv4 = cfg->gw.gw4;
    nh->common.nh_flags = u8(cfg->flags);
    nh->common.weight = 1;
    nh->common.scope = cfg->gw_family ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    if (cfg->oif && fi->netns)
        nh->common.dev = __dev_get_by_index(fi->netns, cfg->oif);
    fi->treeref = 1;
    atomic_set(&fi->clntref, 1);
    hlist_push_front(&fi->hash_link, &standin_infos);
    return fi;
}

void free_fib_info(fib_info* fi) { call_rcu(&fi->rcu, info_free_rcu); }

void fib_info_release(fib_info* fi)
{
    // With treeref 2 the first release only lowers it to 1; the second goes on to unlink.
    if (!fi || --fi->treeref)
        return;
    hlist_unlink(&fi->hash_link);
    fi->dead = 1;
    // Another holder of clntref puts off the free until it lets go.
    if (atomic_dec_and_test(&fi->clntref))
        free_fib_info(fi);
}

// Returns 0 for a match and 1 for a mismatch. Zero fields in the request match anything: one with
// only oif 3 fits every info on interface 3, whatever its gateway.
int fib_route_paths_match(fib_route_config* cfg, fib_info* fi, nl_ext_ack*)
{
    if (cfg->priority && cfg->priority != fi->priority)
        return 1;
    const fib_path_common* nhc = &fi->paths[0].common;
    if (cfg->oif && cfg->oif != nhc->oif)
        return 1;
    if (cfg->gw_family && (cfg->gw_family != nhc->gw_family || cfg->gw.gw4 != nhc->gw.ipv4))
        return 1;
    return 0;
}

bool fib_route_metrics_equal(fib_route_config* cfg, fib_info*) { return !cfg->metrics_len; }

void fib_route_notify(int, u32, ip_fib_alias*, int, u32, fib_request_info*, unsigned) {}
int fib_route_msg_fill(skbuff*, u32, u32, int, u32, u8, u32, int, u8, fib_info*, unsigned) { return 0; }

bool nexthop_is_blackhole(const nexthop*) { return false; }
nexthop* nexthop_first_member(nexthop* nh) { return nh; }
fib_path_common* nexthop_path_common(nexthop*) { return nullptr; }
int fib_paths_down_on_device(net_device*, unsigned long, bool) { return 0; }
int fib_paths_up_on_device(net_device*, u8) { return 0; }
int fib_routes_down_by_prefsrc(net_device*, u32) { return 0; }
void fib_paths_update_mtu(net_device*, unsigned) {}

}  // namespace varnu
