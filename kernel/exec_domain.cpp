// Execution domains and the personality word. There is one domain, the native one; the
// personality's flag bits steer program loading and the memory layout (binfmt_elf.cpp,
// exec_args.cpp, the region code).
#include <uapi/varnu/personality.h>
#include <varnu/binfmts.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The one line of /proc/execdomains: the range of personalities, the domain's name padded to
// 16 characters, its owner.
constexpr char execdomains_text[] = "0-0\tVarnu           \t[kernel]\n";
static_assert(sizeof(execdomains_text) - 1 == 30);

}  // namespace

long sys_personality(unsigned long personality)
{
    unsigned old = current->personality;
    if (personality != PERSONALITY_QUERY)
        current->personality = unsigned(personality);
    return long(old);
}

ssize_t execdomains_read(char* buf, size_t count, s64 pos)
{
    constexpr size_t len = sizeof(execdomains_text) - 1;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= len)
        return 0;
    size_t n = len - size_t(pos);
    if (n > count)
        n = count;
    memcpy(buf, execdomains_text + pos, n);
    return ssize_t(n);
}

}  // namespace varnu
