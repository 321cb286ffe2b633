// References to open files.
//
// PLACEHOLDER until the file table exists (see include/varnu/file.h): file records carry no
// count yet, so a reference is always had and a release frees nothing. (The host build's
// stand-in in tests/host/platform/proc_services.cpp counts them for tests instead.)
#ifndef VARNU_HOST
#include <varnu/file.h>

namespace varnu {

filp* get_file(filp* f)
{
    return f;
}

bool get_file_rcu(filp* f)
{
    return true;
}

void fput(filp* f) {}

}  // namespace varnu
#endif
