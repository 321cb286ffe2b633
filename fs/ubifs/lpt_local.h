// Calls between the LPT's own files (lpt.cpp, lprops.cpp, lpt_commit.cpp, find.cpp).
#pragma once

#include "ubifs.h"

namespace varnu {

// The checks of a node read from flash against the geometry and its place in the tree (parent
// null for the root): 0 or -EINVAL.
[[nodiscard]] int lpt_validate_nnode(ubifs_fs* fs, const ubifs_lpt_nnode* nnode, const ubifs_lpt_nnode* parent,
                                     int iip);
[[nodiscard]] int lpt_validate_pnode(ubifs_fs* fs, const ubifs_lpt_pnode* pnode, const ubifs_lpt_nnode* parent,
                                     int iip);
// The part of lpt_validate_pnode that looks at the records alone: the index of the first
// record the reader would refuse, or -1.
[[nodiscard]] int lpt_bad_pnode_record(const ubifs_fs* fs, const ubifs_lpt_pnode* pnode);
// The per-record part of the tree's self-check: the records of the pnode at index `col`.
[[nodiscard]] int lprops_check_pnode_records(ubifs_fs* fs, ubifs_lpt_pnode* pnode, int col);
// The node and category self-checks a scan runs after keeping a node.
[[nodiscard]] int lpt_run_node_checks(ubifs_fs* fs);
// Sets DIRTY_CNODE on a pnode and its ancestors up to the first already dirty one.
void lpt_mark_pnode_path_dirty(ubifs_fs* fs, ubifs_lpt_pnode* pnode);
// The same from an nnode.
void lpt_mark_nnode_path_dirty(ubifs_fs* fs, ubifs_lpt_nnode* nnode);

}  // namespace varnu
