// References to open files.
//
// PLACEHOLDER until the file table exists (see include/varnu/file.h): file records carry no
// count yet, so a reference is always had and a release frees nothing. (The host build's
// stand-in in tests/host/platform/proc_services.cpp counts them for tests instead.)
#ifndef VARNU_HOST
#include <varnu/file.h>

namespace varnu {

file* get_file(file* f)
{
    return f;
}

bool get_file_rcu(file* f)
{
    return true;
}

void fput(file* f) {}

}  // namespace varnu
#endif
