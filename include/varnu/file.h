// References to open files.
//
// The file table owns the count; until it exists fs/file_table_placeholder.cpp stands in.
#pragma once

namespace varnu {

struct file;

file* get_file(file* f);
// Fails on a file whose count already reached zero.
[[nodiscard]] bool get_file_rcu(file* f);
void fput(file* f);

}  // namespace varnu
