// What the page-writeback files share: the backing-device policy of a mapping and the
// counters of its writeback context.
#pragma once

#include <varnu/address_space.h>
#include <varnu/backing-dev.h>

namespace varnu {

// The backing device of the mapping's host (the no-op device without one).
inline backing_dev_info* mapping_bdi(const address_space* mapping)
{
    return inode_to_bdi(mapping->host);
}

// Whether dirtying a page of the mapping is counted (a page without one never is).
inline bool mapping_accounts_dirty(const address_space* mapping)
{
    return mapping && bdi_cap_account_dirty(mapping_bdi(mapping));
}

// Whether writeback of a page of the mapping is counted in its context.
inline bool mapping_accounts_writeback(const address_space* mapping)
{
    return bdi_cap_account_writeback(mapping_bdi(mapping));
}

// Whether the mapping's page tree keeps the dirty, writeback and to-write tags.
inline bool mapping_keeps_writeback_tags(const address_space* mapping)
{
    return !(mapping->flags & (1ul << AS_NO_WRITEBACK_TAGS));
}

// The writeback context a page of the mapping is attributed to: its inode's (a memory
// group's with control-group writeback, else its device's root context).
inline bdi_writeback* mapping_wb(const address_space* mapping)
{
    return mapping->host ? inode_to_wb(mapping->host) : &noop_backing_dev_info.wb;
}

}  // namespace varnu
