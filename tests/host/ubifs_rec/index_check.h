// The index after a recovery, entry by entry: every leaf branch must lead to a node of its
// key's type, in a mapped LEB and inside the part of that LEB written so far. The mount's own
// checks read leaves through the cache and may never reach a directory nobody looks up; this
// walk reads every one straight from the volume.
#pragma once

// The host's string functions are declared before the kernel's (which its headers below bring
// in): the other order is refused where the host's declarations say they throw nothing and
// ours do not (clang, 32-bit), whichever header includes this one first.
#include <cstring>
#include <string>
#include <vector>

#include <varnu/mtd/ubi.h>

#include "../../../fs/ubifs/debug.h"
#include "../../../fs/ubifs/lpt.h"
#include "../../../fs/ubifs/ubifs.h"

namespace varnu::ubifstest {

struct index_walk_result {
    std::string first_fault;  // empty while every entry is sound
    long entries = 0;
};

inline int node_type_for_key(int key_type)
{
    switch (key_type) {
    case UBIFS_INO_KEY:
        return UBIFS_INO_NODE;
    case UBIFS_DATA_KEY:
        return UBIFS_DATA_NODE;
    case UBIFS_DENT_KEY:
        return UBIFS_DENT_NODE;
    case UBIFS_XENT_KEY:
        return UBIFS_XENT_NODE;
    default:
        return -1;
    }
}

inline int check_index_entry(ubifs_fs* fs, ubifs_zbranch* zbr, void* priv)
{
    auto* r = static_cast<index_walk_result*>(priv);
    r->entries++;
    auto fault = [&](const std::string& what) {
        r->first_fault = what + " (key type " + std::to_string(key_type(&zbr->key)) + ", inode " +
                         std::to_string(key_inum(&zbr->key)) + ", LEB " + std::to_string(zbr->lnum) + ":" +
                         std::to_string(zbr->offs) + ", len " + std::to_string(zbr->len) + ")";
        return -EINVAL;
    };
    int want = node_type_for_key(key_type(&zbr->key));
    if (want < 0)
        return fault("a key type no leaf has");
    if (zbr->lnum < fs->main_first || zbr->lnum >= fs->leb_cnt || zbr->offs < 0 || zbr->len < UBIFS_CH_SZ ||
        zbr->offs + zbr->len > fs->leb_size)
        return fault("a position outside the main area");
    if (ubi_is_mapped(fs->ubi_desc, zbr->lnum) != 1)
        return fault("an unmapped LEB");
    ubifs_leb_props lp;
    if (lprops_read_one(fs, zbr->lnum, &lp))
        return fault("a LEB without properties");
    if (zbr->offs + zbr->len > fs->leb_size - lp.free)
        return fault("past the written part (" + std::to_string(fs->leb_size - lp.free) + " bytes)");
    std::vector<char> buf(size_t(zbr->len));
    if (ubi_leb_read(fs->ubi_desc, zbr->lnum, buf.data(), zbr->offs, zbr->len, 0) < 0)
        return fault("an unreadable node");
    const auto* ch = reinterpret_cast<const ubifs_ch*>(buf.data());
    if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
        return fault("no node");
    if (ch->node_type != want)
        return fault("a node of type " + std::to_string(ch->node_type));
    if (int(le32_to_cpu(ch->len)) != zbr->len)
        return fault("a node of length " + std::to_string(le32_to_cpu(ch->len)));
    return 0;
}

// Walks the whole index (loading what is not cached): the first unsound entry, if any.
inline index_walk_result walk_index_entries(ubifs_fs* fs)
{
    index_walk_result r;
    int err = dbg_index_walk(fs, check_index_entry, nullptr, &r);
    if (err && r.first_fault.empty())
        r.first_fault = "the walk failed with " + std::to_string(err);
    return r;
}

}  // namespace varnu::ubifstest
