// The overlay's parsers of outside input: the mount option text a user passes, and the
// origin handles read back from an upper layer's attributes. The first byte picks one. Option
// parsing must end in success or an error with every value a terminated copy (the leak
// checker sees what is not freed) and a success must leave a redirect mode the mount knows;
// a handle that passes the check must fit the bytes it came in and yield an index name of
// two characters per byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "../../fs/overlayfs/overlayfs.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* body = data + 1;
    size_t len = size - 1;
    if (data[0] & 1) {
        if (len > 300)
            return 0;
        alignas(4) uint8_t buf[304] = {};
        memcpy(buf, body, len);
        auto* fh = reinterpret_cast<ovl_handle*>(buf);
        if (ovl_check_handle(fh, int(len)) == 0) {
            if (fh->len > len || fh->len < 21)
                abort();
            char* name = ovl_index_name_of_handle(fh);
            if (IS_ERR(name) || strlen(name) != size_t(fh->len) * 2)
                abort();
            kfree(name);
        }
        return 0;
    }
    char* text = static_cast<char*>(malloc(len + 1));
    memcpy(text, body, len);
    text[len] = '\0';
    ovl_mount_options o = {};
    o.redirect_value = kstrdup("off", GFP_KERNEL);
    int err = ovl_parse_options(text, &o);
    if (!err) {
        const char* modes[] = {"on", "follow", "off", "nofollow"};
        bool known = false;
        for (const char* m : modes)
            known |= strcmp(o.redirect_value, m) == 0;
        if (!known || (o.metacopy && !o.redirect_dir))
            abort();
        if (o.workdir && !o.upperdir)
            abort();
    } else if (err != -EINVAL && err != -ENOMEM) {
        abort();
    }
    char* values[] = {o.lowerdir, o.upperdir, o.workdir};
    for (char* s : values)
        if (s)
            (void)strlen(s);
    kfree(o.lowerdir);
    kfree(o.upperdir);
    kfree(o.workdir);
    kfree(o.redirect_value);
    free(text);
    return 0;
}
