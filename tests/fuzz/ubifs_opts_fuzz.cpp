// UBIFS mount options from an untrusted option string (mount's data argument). Whatever the
// text, the parser answers 0 or an error; options it accepts are shown in a form that parses
// back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <varnu/seq_file.h>
#include <varnu/slab.h>

#include "../../fs/ubifs/ubifs.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the option string ends at its first NUL
    ubifs_fs fs{};
    int err = ubifs_parse_mount_opts(&fs, text.data(), data[0] & 1);
    if (err != 0 && err != -EINVAL && err != -ENOMEM)
        abort();
    if (!err) {
        char buf[512];
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        ubifs_show_opts(&fs, &m);
        if (m.count >= m.size)
            abort();
        std::string shown(buf + 1, m.count - 1);  // without the leading comma
        ubifs_fs again{};
        if (ubifs_parse_mount_opts(&again, shown.data(), false) ||
            memcmp(&again.mount_opts, &fs.mount_opts, sizeof(fs.mount_opts)) || again.assert_mode != fs.assert_mode)
            abort();
    }
    kfree(fs.auth_key_opt);
    kfree(fs.auth_hash_opt);
    return 0;
}
