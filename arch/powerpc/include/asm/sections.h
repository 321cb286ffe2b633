// The image's own bounds from the linker script (varnu.lds): its text, its start-up area, its
// exception table and the console initcalls.
#pragma once

#include <varnu/extable.h>
#include <varnu/init.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[], __start_rodata[];
extern "C" char __small_data_start[], __small_data_end[];
extern "C" varnu::exception_table_entry __start___ex_table[], __stop___ex_table[];
extern "C" const char __start_notes[], __stop_notes[];
extern "C" const char __of_match_start[], __of_match_end[];

namespace varnu {

// The kernel's text and start-up text. True: the image knows them.
inline bool image_text_ranges(kernel_text_ranges* r)
{
    auto a = [](const char* s) { return reinterpret_cast<unsigned long>(s); };
    *r = {a(_stext), a(_etext), a(_sinittext), a(_einittext)};
    return true;
}

// The kernel text as the user-copy check sees it: from the start of the image to the start of
// its read-only data.
inline void image_text_and_rodata(unsigned long* text_start, unsigned long* rodata_start)
{
    *text_start = reinterpret_cast<unsigned long>(_stext);
    *rodata_start = reinterpret_cast<unsigned long>(__start_rodata);
}

// The small data, variables between the vectors and the rest of the text (varnu.lds).
inline void image_small_data(unsigned long* start, unsigned long* end)
{
    *start = reinterpret_cast<unsigned long>(__small_data_start);
    *end = reinterpret_cast<unsigned long>(__small_data_end);
}

inline exception_table_entry* kernel_ex_table_begin() { return __start___ex_table; }
inline exception_table_entry* kernel_ex_table_end() { return __stop___ex_table; }

// The image's notes section (build identifier and name note).
inline const char* kernel_notes_begin() { return __start_notes; }
inline const char* kernel_notes_end() { return __stop_notes; }

// The console initcalls (init_tables.lds), which the console set-up runs.
inline initcall_t const* console_initcalls_begin() { return __con_initcall_start; }
inline initcall_t const* console_initcalls_end() { return __con_initcall_end; }

// The built-in match tables' start-up records (init_tables.lds), as bytes: of_match_build
// records back to back.
inline const void* of_match_records_begin() { return __of_match_start; }
inline const void* of_match_records_end() { return __of_match_end; }

}  // namespace varnu
