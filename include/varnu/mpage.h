// Multi-page block I/O of block-based file systems: read-ahead and page reads, and writeback
// of a mapping's dirty pages, with one bio for each run of pages contiguous on disk
// (fs/mpage.cpp).
#pragma once

#include <varnu/buffer_head.h>

namespace varnu {

struct address_space;
struct list_head;
struct page;
struct writeback_control;

// Reads nr_pages pages of the list (taken from its tail) into the mapping; always 0. Every
// page of the list is consumed.
int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t get_block);
// Reads one locked page; always 0 (errors show in the page).
int mpage_readpage(page* p, get_block_t get_block);
// Writes the mapping's dirty pages under wbc (through generic_writepages without get_block):
// the page walk's result.
[[nodiscard]] int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t get_block);
// Writes one locked page: 0, -EAGAIN when the page does not fit a multi-page write (it stays
// locked and dirty for the caller), or an error.
[[nodiscard]] int mpage_writepage(page* p, get_block_t get_block, writeback_control* wbc);
// Cleans every buffer of a page written directly to the device, dropping them when the
// system is short of buffer heads.
void mpage_clean_all_buffers(page* p);

}  // namespace varnu
