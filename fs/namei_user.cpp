// The walk's entry for a name from user space: the name is copied in (an empty one is an
// error unless the flags allow it) and resolved from the directory a descriptor names or the
// working directory. A file of its own: the attribute calls' host tests put a stand-in of
// theirs in its place (tests/host/platform/walk_knobs.cpp).
#include <varnu/namei.h>

namespace varnu {

int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty)
{
    return lookup_filename_at(dfd, getname_user_flags(name, flags, empty), flags, p, nullptr);
}

}  // namespace varnu
