// Quotable copies of strings, command lines and file paths for messages. Apart from the
// escaper because these allocate, and the escaper is needed where nothing may.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>

namespace varnu {

namespace {

// What may not appear raw inside a quoted string in a message.
const char quotable_escapes[] = "\f\n\r\t\v\a\x1b\\\"";

constexpr size_t QUOTABLE_CMDLINE_BUF = PAGE_SIZE;
// Room for the longest path and the " (deleted)" a removed file's path carries.
constexpr size_t QUOTABLE_PATH_BUF = PATH_MAX + 11;

}  // namespace

char* kstrdup_quotable(const char* src, gfp_t gfp)
{
    if (!src)
        return nullptr;

    size_t slen = strlen(src);
    int dlen = string_escape_mem(src, slen, nullptr, 0, STR_ESCAPE_HEX, quotable_escapes);
    char* dst = static_cast<char*>(kmalloc(size_t(dlen) + 1, gfp));
    if (!dst)
        return nullptr;

    WARN_ON(string_escape_mem(src, slen, dst, size_t(dlen), STR_ESCAPE_HEX, quotable_escapes) != dlen);
    dst[dlen] = '\0';
    return dst;
}

char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp)
{
    char* buffer = static_cast<char*>(kmalloc(QUOTABLE_CMDLINE_BUF, GFP_KERNEL));
    if (!buffer)
        return nullptr;

    int res = task_cmdline_read(task, buffer, int(QUOTABLE_CMDLINE_BUF - 1));
    if (res < 0)
        res = 0;
    res = min(res, int(QUOTABLE_CMDLINE_BUF - 1));

    // The arguments are NUL-separated and the last is NUL-terminated (perhaps more than once).
    while (res > 0 && buffer[res - 1] == '\0')
        res--;
    for (int i = 0; i < res; i++)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    buffer[res] = '\0';

    char* quoted = kstrdup_quotable(buffer, gfp);
    kfree(buffer);
    return quoted;
}

char* kstrdup_quotable_file(filp* file, gfp_t gfp)
{
    if (!file)
        return kstrdup("<unknown>", gfp);

    char* temp = static_cast<char*>(kmalloc(QUOTABLE_PATH_BUF, GFP_KERNEL));
    if (!temp)
        return kstrdup("<no_memory>", gfp);

    char* pathname = file_path(file, temp, int(QUOTABLE_PATH_BUF));
    char* quoted = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
    kfree(temp);
    return quoted;
}

}  // namespace varnu
