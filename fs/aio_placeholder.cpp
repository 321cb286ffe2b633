// Asynchronous I/O contexts of an address space.
//
// PLACEHOLDER until asynchronous I/O exists: no address space has a context, so the release
// at its last user's exit has nothing to do.
namespace varnu {

struct mm_struct;

void exit_aio(mm_struct* mm) {}

}  // namespace varnu
