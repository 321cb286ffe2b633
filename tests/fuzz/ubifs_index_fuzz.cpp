// The tree node cache's check of an index node read from flash, over untrusted node bytes, and
// the bisection search over what it accepts. The first byte picks the fanout (3 .. 34) and
// whether the node hangs under a parent one level up; the rest is the node, its header
// already checked (the reader verifies it first). Whatever the bytes, no read goes past the
// node, and an accepted node has 1 .. fanout branches in key order (equal keys only hashed),
// each inside the main area and one LEB, at an 8-byte boundary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../fs/ubifs/tnc.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + size_t(UBIFS_IDX_NODE_SZ) || size > 8192)
        return 0;
    ubifs_fs fs{};
    fs.fanout = 3 + (data[0] & 31);
    const bool under_parent = data[0] & 0x80;
    data++;
    size--;
    fs.leb_size = 1 << 17;
    fs.leb_cnt = 64;
    fs.main_first = 10;
    fs.key_bytes = UBIFS_SK_LEN;
    ubifs_init_ranges(&fs, true);
    // The node exactly as long as the input, so that a read past it is caught.
    std::vector<u8> node(data, data + size);
    auto* idx = reinterpret_cast<const ubifs_idx_node*>(node.data());

    size_t zsize = sizeof(ubifs_znode) + size_t(fs.fanout) * sizeof(ubifs_zbranch);
    std::vector<u8> zbuf(zsize, 0), pbuf(zsize, 0);
    auto* zn = reinterpret_cast<ubifs_znode*>(zbuf.data());
    auto* parent = reinterpret_cast<ubifs_znode*>(pbuf.data());
    parent->level = le16_to_cpu(idx->level) + 1;
    int bad = ubifs_tnc_check_index_node(&fs, zn, idx, int(size), under_parent ? parent : nullptr);
    if (bad < 0 || bad > 8)
        abort();
    if (bad) {
        dbg_print_node(&fs, node.data(), int(size));
        return 0;
    }
    if (zn->child_cnt < 1 || zn->child_cnt > fs.fanout)
        abort();
    for (int i = 0; i < zn->child_cnt; i++) {
        const ubifs_zbranch& z = zn->zbranch[i];
        if (z.lnum < fs.main_first || z.lnum >= fs.leb_cnt || z.offs < 0 || (z.offs & 7) || z.len < 0 ||
            z.offs + z.len > fs.leb_size || key_type(&z.key) > UBIFS_XENT_KEY)
            abort();
        if (i && (keys_cmp(&zn->zbranch[i - 1].key, &z.key) > 0 ||
                  (keys_eq(&zn->zbranch[i - 1].key, &z.key) && !is_hash_key(&z.key))))
            abort();
    }
    // The search over the accepted keys: each is found, and a key between two neighbours lands
    // on the lower one.
    for (int i = 0; i < zn->child_cnt; i++) {
        int n = -2;
        if (ubifs_tnc_bsearch(zn, &zn->zbranch[i].key, &n) != 1 || keys_cmp(&zn->zbranch[n].key, &zn->zbranch[i].key))
            abort();
        ubifs_key above = zn->zbranch[i].key;
        if (above.w[1] == 0xFFFFFFFF)
            continue;
        above.w[1]++;
        if (!ubifs_tnc_bsearch(zn, &above, &n) && (n < i || n >= zn->child_cnt))
            abort();
    }
    return 0;
}
