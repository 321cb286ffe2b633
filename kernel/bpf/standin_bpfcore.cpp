// Stand-in for the program objects' entry points that the array maps and the helpers call,
// until the program objects land: delete with them.
#include "map_types.h"
#include <varnu/bpf.h>
#include <varnu/kernel.h>

namespace varnu {

void bpf_prog_put(bpf_prog* prog)
{
    if (atomic_dec_and_test(&prog->aux->refcnt))
        bpf_prog_free(prog);
}

bool prog_array_map_accepts(bpf_map* map, const bpf_prog* prog)
{
    bpf_array* array = container_of(map, &bpf_array::map);
    if (prog->flags & 0x0100)
        return false;
    bool compiled = prog->flags & BPF_PROG_COMPILED;
    if (!array->owner_prog_type) {
        array->owner_prog_type = prog->type;
        array->owner_jited = compiled;
        return true;
    }
    return array->owner_prog_type == prog->type && bool(array->owner_jited) == compiled;
}

u32 bpf_helper_rnd_next()
{
    static u32 state = 0x2545f491;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace varnu
