// PLACEHOLDER: a call of the tree node cache into replay that is not on this branch yet (the
// check of an entry node read through the index). Replay's header replaces this declaration,
// and fs/ubifs/pending_ubtnc.cpp goes with it.
#pragma once

#include "ubifs.h"

namespace varnu {

// Replay's check of a directory or extended-attribute entry node of `len` bytes.
[[nodiscard]] int ubifs_validate_entry(ubifs_fs* fs, const void* node, int len);

}  // namespace varnu
