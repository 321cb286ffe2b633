// Extended matches: the registry of match kinds, and the trees that classifier kinds build from
// their options. A tree is a flat array: a container entry holds the index of the first match
// of its sequence, and validation only accepts forward references, so evaluation with the
// explicit stack below always ends.
//
// The registry and every tree change under RTNL (kinds register from module start-up, trees are
// built in the kinds' configuration paths); matching only reads the tree.
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_ematch.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constinit list_head ematch_ops = list_head_init(ematch_ops);

// The first kind with this number, with a reference on its module; null when none is
// registered or its module is going away.
tcf_em_ops* tcf_em_kind_get(u16 kind)
{
    for (tcf_em_ops* e : list_entries(&ematch_ops, &tcf_em_ops::link)) {
        if (kind == e->kind)
            return try_module_get(e->owner) ? e : nullptr;
    }
    return nullptr;
}

void tcf_em_tree_clear(tcf_em_tree* tree)
{
    for (u16 i = 0; i < tree->hdr.nmatches; i++) {
        tcf_em_entry* m = &tree->matches[i];
        if (!m->ops)
            continue;
        if (m->ops->destroy)
            m->ops->destroy(m);
        else if (!tcf_em_is_simple(m))
            kfree(reinterpret_cast<void*>(m->data));
        module_put(m->ops->owner);
    }
    tree->hdr.nmatches = 0;
    kfree(tree->matches);
    tree->matches = nullptr;
}

int tcf_em_validate(tcf_proto* tp, const tcf_ematch_tree_hdr* tree_hdr, tcf_em_entry* em, nla_header* nla,
                    int idx)
{
    const int payload = nla_payload_len(nla);
    if (payload < int(sizeof(tcf_em_hdr)))
        return -EINVAL;
    tcf_em_hdr em_hdr;
    memcpy(&em_hdr, nla_payload(nla), sizeof(em_hdr));
    u8* data = static_cast<u8*>(nla_payload(nla)) + sizeof(tcf_em_hdr);
    const int data_len = payload - int(sizeof(tcf_em_hdr));

    if ((em_hdr.flags & EMATCH_REL_MASK) == EMATCH_REL_MASK)
        return -EINVAL;

    if (em_hdr.kind == EMATCH_CONTAINER) {
        if (data_len < int(sizeof(u32)))
            return -EINVAL;
        u32 ref;
        memcpy(&ref, data, sizeof(ref));
        // Only forward jumps, and never to the container itself: evaluation cannot loop.
        if (ref >= tree_hdr->nmatches || ref <= u32(idx))
            return -EINVAL;
        em->data = ref;
    } else {
        em->ops = tcf_em_kind_get(em_hdr.kind);
        if (!em->ops) {
            // The module request sleeps and may take RTNL itself: drop it around the request,
            // and let the caller replay the request if the kind turned up, since anything it
            // looked up before may have changed.
            int err = -ENOENT;
            rtnl_unlock_free_deferred();
            (void)request_module("ematch-kind-%u", unsigned(em_hdr.kind));
            rtnl_lock();
            em->ops = tcf_em_kind_get(em_hdr.kind);
            if (em->ops) {
                module_put(em->ops->owner);
                em->ops = nullptr;
                err = -EAGAIN;
            }
            return err;
        }
        if (em->ops->datalen && data_len < em->ops->datalen)
            return -EINVAL;
        if (em->ops->change) {
            if (em_hdr.flags & EMATCH_SIMPLE)
                return -EINVAL;
            const int err = em->ops->change(tp->chain->block->net, data, data_len, em);
            if (err < 0)
                return err;
        } else if (data_len > 0) {
            if (em_hdr.flags & EMATCH_SIMPLE) {
                if (data_len < int(sizeof(u32)))
                    return -EINVAL;
                u32 v;
                memcpy(&v, data, sizeof(v));
                em->data = v;
            } else {
                void* copy = kmemdup(data, size_t(data_len), GFP_KERNEL);
                if (!copy)
                    return -ENOBUFS;
                em->data = reinterpret_cast<unsigned long>(copy);
            }
        }
    }
    em->datalen = u32(data_len);
    em->matchid = em_hdr.matchid;
    em->flags = em_hdr.flags;
    em->net = tp->chain->block->net;
    return 0;
}

const nla_policy_entry em_policy[TCA_EMATCH_TREE_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(tcf_ematch_tree_hdr)),  // TCA_EMATCH_TREE_HDR
    nla_policy_of(NLA_KIND_NESTED),                                // TCA_EMATCH_TREE_LIST
};

}  // namespace

int tcf_em_register(tcf_em_ops* ops)
{
    if (!ops->match)
        return -EINVAL;
    for (tcf_em_ops* e : list_entries(&ematch_ops, &tcf_em_ops::link)) {
        if (ops->kind == e->kind)
            return -EEXIST;
    }
    list_push_back(&ops->link, &ematch_ops);
    return 0;
}

void tcf_em_unregister(tcf_em_ops* ops) { list_unlink_init(&ops->link); }

int tcf_em_tree_validate(tcf_proto* tp, nla_header* nla, tcf_em_tree* tree)
{
    memset(tree, 0, sizeof(*tree));
    if (!nla)
        return 0;

    nla_header* tb[TCA_EMATCH_TREE_MAX + 1];
    int err = nla_parse_nest_liberal(tb, TCA_EMATCH_TREE_MAX, nla, em_policy, nullptr);
    if (err < 0)
        return err;
    nla_header* rt_hdr = tb[TCA_EMATCH_TREE_HDR];
    nla_header* rt_list = tb[TCA_EMATCH_TREE_LIST];
    if (!rt_hdr || !rt_list)
        return -EINVAL;

    tcf_ematch_tree_hdr tree_hdr;
    memcpy(&tree_hdr, nla_payload(rt_hdr), sizeof(tree_hdr));
    tree->hdr.nmatches = tree_hdr.nmatches;
    tree->hdr.progid = tree_hdr.progid;

    // A zero count allocates nothing: the list must then be empty, checked below.
    tree->matches = static_cast<tcf_em_entry*>(kcalloc(tree_hdr.nmatches ? tree_hdr.nmatches : 1,
                                                       sizeof(tcf_em_entry), GFP_KERNEL));
    if (!tree->matches)
        return -EINVAL;

    int idx = 0;
    int remaining = nla_payload_len(rt_list);
    nla_header* rt_match = static_cast<nla_header*>(nla_payload(rt_list));
    while (nla_fits(rt_match, remaining)) {
        err = -EINVAL;
        if (nla_type_of(rt_match) != idx + 1 || idx >= int(tree_hdr.nmatches))
            goto fail;
        err = tcf_em_validate(tp, &tree_hdr, &tree->matches[idx], rt_match, idx);
        if (err < 0)
            goto fail;
        idx++;
        rt_match = nla_step(rt_match, &remaining);
    }

    // The header's count must match the list exactly, or the evaluation would read entries
    // that were never filled.
    if (idx != int(tree_hdr.nmatches)) {
        err = -EINVAL;
        goto fail;
    }
    return 0;

fail:
    tcf_em_tree_clear(tree);
    return err;
}

void tcf_em_tree_destroy(tcf_em_tree* tree)
{
    if (!tree->matches)
        return;
    tcf_em_tree_clear(tree);
}

int tcf_em_tree_dump(skbuff* skb, tcf_em_tree* tree, int tlv)
{
    nla_header* top = nla_nest_open(skb, tlv);
    if (!top)
        return -1;
    tcf_ematch_tree_hdr hdr = {tree->hdr.nmatches, tree->hdr.progid};
    if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(hdr), &hdr))
        return -1;
    nla_header* list = nla_nest_open(skb, TCA_EMATCH_TREE_LIST);
    if (!list)
        return -1;

    for (u16 i = 0; i < tree->hdr.nmatches; i++) {
        tcf_em_entry* m = &tree->matches[i];
        tcf_em_hdr em_hdr = {m->matchid, u16(m->ops ? m->ops->kind : EMATCH_CONTAINER), m->flags, 0};
        nla_header* match_start = reinterpret_cast<nla_header*>(skb->tail);
        if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr))
            return -1;
        if (m->ops && m->ops->dump) {
            if (m->ops->dump(skb, m) < 0)
                return -1;
        } else if (tcf_em_is_container(m) || tcf_em_is_simple(m)) {
            u32 v = u32(m->data);
            if (nla_append(skb, sizeof(v), &v))
                return -1;
        } else if (m->datalen > 0) {
            if (nla_append(skb, int(m->datalen), reinterpret_cast<void*>(m->data)))
                return -1;
        }
        // The length covers exactly what was appended, so that data of a length that is not
        // a multiple of 4 comes back as long as it went in; the padding after it keeps the
        // next attribute aligned, as every reader steps by the rounded length.
        const int len = int(skb->tail - reinterpret_cast<u8*>(match_start));
        match_start->attr_len = u16(len);
        const int pad = nla_round(len) - len;
        if (pad) {
            static const u8 zeros[NLA_ROUND] = {};
            if (nla_append(skb, pad, zeros))
                return -1;
        }
    }

    nla_nest_close(skb, list);
    nla_nest_close(skb, top);
    return 0;
}

int __tcf_em_tree_match(skbuff* skb, tcf_em_tree* tree, tcf_em_pkt_info* info)
{
    int stackp = 0;
    int match_idx = 0;
    int res = 0;
    int stack[NET_EMATCH_STACK];

    for (;;) {
        while (match_idx < tree->hdr.nmatches) {
            tcf_em_entry* cur = &tree->matches[match_idx];
            if (tcf_em_is_container(cur)) {
                if (stackp >= NET_EMATCH_STACK) {
                    if (net_ratelimit())
                        pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
                    return -1;
                }
                stack[stackp++] = match_idx;
                match_idx = int(cur->data);
                continue;
            }
            res = cur->ops->match(skb, cur, info) ? 1 : 0;
            if (tcf_em_is_inverted(cur))
                res = !res;
            if (tcf_em_early_end(cur, res))
                break;
            match_idx++;
        }

        // Back up through the containers: each takes its sequence's result, and either ends its
        // own sequence too or continues after itself.
        bool resumed = false;
        while (stackp > 0) {
            match_idx = stack[--stackp];
            tcf_em_entry* cur = &tree->matches[match_idx];
            if (tcf_em_is_inverted(cur))
                res = !res;
            if (!tcf_em_early_end(cur, res)) {
                match_idx++;
                resumed = true;
                break;
            }
        }
        if (!resumed)
            return res;
    }
}

}  // namespace varnu
