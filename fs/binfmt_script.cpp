// The format of interpreter scripts: a file that starts with "#!" names the program that
// runs it on its first line, with at most one argument. The script's own path goes to the
// interpreter in place of argument 0.
#include <varnu/binfmts.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>

#include "exec_internal.h"

namespace varnu {

namespace {

constexpr bool spacetab(char c) { return c == ' ' || c == '\t'; }
constexpr bool tabspace_or_nul(char c) { return c == ' ' || c == '\t' || c == '\0'; }

}  // namespace

int script_parse_line(char* buf, unsigned size, const char** interp, const char** arg)
{
    if (size < 3 || buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;
    char* end = nullptr;
    for (unsigned i = 0; i < size; i++) {
        if (buf[i] == '\n') {
            end = buf + i;
            break;
        }
    }
    if (!end) {
        // No newline in the buffer: the line may go on past it. That is fine as long as the
        // interpreter's name ends inside; the argument is then cut at the last byte.
        char* last = buf + size - 1;
        char* p = buf + 2;
        while (p < last && spacetab(*p))
            p++;
        if (p >= last)
            return -ENOEXEC;
        while (p <= last && !tabspace_or_nul(*p))
            p++;
        if (p > last)
            return -ENOEXEC;  // the interpreter's path itself is cut off
        end = last;
    }
    *end = '\0';
    for (char* p = end - 1; p >= buf + 2 && spacetab(*p); p--)
        *p = '\0';

    char* name = buf + 2;
    while (spacetab(*name))
        name++;
    if (*name == '\0')
        return -ENOEXEC;
    char* p = name;
    while (!tabspace_or_nul(*p))
        p++;
    while (spacetab(*p))
        *p++ = '\0';
    *interp = name;
    *arg = *p ? p : nullptr;
    return 0;
}

int script_load_program(binprm* bprm)
{
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
        return -ENOEXEC;
    // The script's path would be gone once the program runs (a close-on-exec descriptor's
    // /dev/fd name): the interpreter could not open it.
    if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    // From here on the script file is no longer the one being executed: a decline of the
    // interpreter's handlers ends the search.
    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    const char* i_name;
    const char* i_arg;
    int retval = script_parse_line(bprm->buf, BINPRM_BUF_SIZE, &i_name, &i_arg);
    if (retval)
        return retval;

    // The interpreter sees: its name, the optional argument, the script's path, then the
    // caller's arguments from the second on. Pushed in reverse, as the stack grows down.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->interp, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        retval = copy_strings_kernel(1, &i_arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    retval = copy_strings_kernel(1, &i_name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(i_name, bprm);
    if (retval < 0)
        return retval;

    filp* file = open_exec(i_name);
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    bprm->file = file;
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

binfmt script_format = {
    .lh = {},
    .owner = nullptr,
    .load_program = script_load_program,
    .load_library = nullptr,
    .write_core = nullptr,
    .core_min_size = 0,
};

namespace {

int __init_text init_script_binfmt()
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);

}  // namespace

}  // namespace varnu
