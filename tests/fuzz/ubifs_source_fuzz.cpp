// The UBI volume a UBIFS mount source names, from an untrusted source string (mount's device
// argument). Whatever the text, the parser answers 0 or -EINVAL; an accepted form names a
// device number and either a volume number or a non-empty name inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../fs/ubifs/ubifs.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the source ends at its first NUL
    ubifs_volume_source src;
    int err = ubifs_parse_volume_source(text.c_str(), &src);
    if (err == -EINVAL)
        return 0;
    if (err || src.ubi_num < 0 || text.compare(0, 3, "ubi") != 0)
        abort();
    if (src.name) {
        if (src.name < text.c_str() || src.name >= text.c_str() + text.size() || src.name[0] == 0)
            abort();
    } else if (src.vol_id < 0) {
        abort();
    }
    return 0;
}
