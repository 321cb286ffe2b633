// The open-file table with the host tests' reset (host_hooks.h) of the file-max report.
#include "fs/file_table.cpp"

#include <host_hooks.h>

namespace varnu {

void file_table_host_reset_limit_report()
{
    old_max = 0;
}

}  // namespace varnu
