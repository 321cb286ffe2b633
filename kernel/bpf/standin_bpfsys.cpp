// Stand-in until the system call's id maps and the map objects land: no program has an id
// and no program uses a map yet, so there is nothing to remove or drop.
#include <varnu/bpf.h>

namespace varnu {

void bpf_prog_free_id(bpf_prog* prog, bool)
{
    prog->aux->id = 0;
}

}  // namespace varnu
