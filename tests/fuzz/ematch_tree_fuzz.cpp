// Extended-match trees as a classifier kind finds them in its options: the input is the
// payload of the tree's nest. Three match kinds are registered: a simple one (kind 1) whose
// value is its result, one keeping a copy of at least 2 bytes (kind 2), and one with its own
// change, destroy and dump (kind 3, exactly 4 bytes). A tree that validates is evaluated,
// dumped, validated again from its dump (which must give the same tree) and destroyed; a
// refused one must leave nothing allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_alloc.h>

#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_ematch.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

using namespace varnu;

namespace {

int simple_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*) { return int(m->data & 1); }
// A kind without a change operation may be handed a simple value instead of a buffer.
int copy_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*)
{
    if (tcf_em_is_simple(m))
        return int(m->data & 2);
    return reinterpret_cast<const u8*>(m->data)[1] & 1;
}
int own_change(net_namespace*, void* data, int len, tcf_em_entry* m)
{
    if (len != 4)
        return -EINVAL;
    void* copy = kmemdup(data, 4, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    m->data = reinterpret_cast<unsigned long>(copy);
    return 0;
}
int own_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*) { return reinterpret_cast<const u8*>(m->data)[0] & 1; }
void own_destroy(tcf_em_entry* m) { kfree(reinterpret_cast<void*>(m->data)); }
int own_dump(skbuff* skb, tcf_em_entry* m) { return nla_append(skb, 4, reinterpret_cast<void*>(m->data)); }

tcf_em_ops kinds[] = {
    {1, 0, nullptr, simple_match, nullptr, nullptr, nullptr, {}},
    {2, 2, nullptr, copy_match, nullptr, nullptr, nullptr, {}},
    {3, 0, own_change, own_match, own_destroy, own_dump, nullptr, {}},
};

tcf_block block;
tcf_chain chain;
tcf_proto tp;

bool start()
{
    skbuff_caches_init();
    chain.block = &block;
    tp.chain = &chain;
    for (tcf_em_ops& k : kinds)
        if (tcf_em_register(&k))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size > 8192)
        return 0;
    const long live_before = host::alloc_live;
    // The nest, in a buffer of exactly its size so that an over-read shows.
    std::vector<u8> nest(4 + size);
    nla_header h{u16(4 + size), 1};
    memcpy(nest.data(), &h, 4);
    memcpy(nest.data() + 4, data, size);

    tcf_em_tree tree;
    rtnl_lock();
    int err = tcf_em_tree_validate(&tp, reinterpret_cast<nla_header*>(nest.data()), &tree);
    rtnl_unlock();
    if (err) {
        if (tree.matches || tree.hdr.nmatches)
            abort();  // a refused tree was not released
    } else {
        const int r = tcf_em_tree_match(nullptr, &tree, nullptr);
        if (r < -1 || r > 1)
            abort();
        skbuff* skb = alloc_skb(16384, GFP_KERNEL);
        if (!skb)
            abort();
        if (tcf_em_tree_dump(skb, &tree, 1) == 0) {
            tcf_em_tree again;
            rtnl_lock();
            const int err2 = tcf_em_tree_validate(&tp, reinterpret_cast<nla_header*>(skb->data), &again);
            rtnl_unlock();
            if (err2 || again.hdr.nmatches != tree.hdr.nmatches || again.hdr.progid != tree.hdr.progid)
                abort();  // a dump that does not read back as the same tree
            for (u16 i = 0; i < tree.hdr.nmatches; i++) {
                const tcf_em_entry& a = tree.matches[i];
                const tcf_em_entry& b = again.matches[i];
                if (a.ops != b.ops || a.flags != b.flags || a.matchid != b.matchid)
                    abort();
                // A simple match or a container dumps its 32-bit value even when it came
                // without data: the value must survive, the length may become 4.
                const bool word = tcf_em_is_container(&a) || tcf_em_is_simple(&a);
                if (word ? a.data != b.data : a.datalen != b.datalen)
                    abort();
            }
            if (tcf_em_tree_match(nullptr, &again, nullptr) != r)
                abort();
            tcf_em_tree_destroy(&again);
        }
        kfree_skb(skb);
        tcf_em_tree_destroy(&tree);
    }
    if (host::alloc_live != live_before)
        abort();
    return 0;
}
