// The host has no linked image: no text bounds (tests give them with kernel_text_ranges_set),
// an empty exception table, no notes and no console initcalls.
#pragma once

#include <varnu/extable.h>
#include <varnu/init.h>

namespace varnu {

inline bool image_text_ranges(kernel_text_ranges* r) { return false; }
// No image text: an empty range that no copy overlaps.
inline void image_text_and_rodata(unsigned long* text_start, unsigned long* rodata_start)
{
    *text_start = *rodata_start = 0;
}
inline void image_small_data(unsigned long* start, unsigned long* end) { *start = *end = 0; }
inline exception_table_entry* kernel_ex_table_begin() { return nullptr; }
inline exception_table_entry* kernel_ex_table_end() { return nullptr; }
inline const char* kernel_notes_begin() { return nullptr; }
inline const char* kernel_notes_end() { return nullptr; }
inline initcall_t const* console_initcalls_begin() { return nullptr; }
inline initcall_t const* console_initcalls_end() { return nullptr; }
// The match tables are written as the programs' objects are initialised (link_sections.h).
inline const void* of_match_records_begin() { return nullptr; }
inline const void* of_match_records_end() { return nullptr; }

}  // namespace varnu
