// I/O contexts.
//
// PLACEHOLDER until I/O contexts are built (block/blk-ioc.cpp): no task gets a context, so no
// elevator finds per-task records to look up or create.
#include <varnu/errno.h>
#include <varnu/iocontext.h>

#include "blk.h"

namespace varnu {

int task_io_context_create(task_struct*, gfp_t, int) { return -ENOMEM; }
void io_context_get(io_context*) {}
void io_context_put(io_context*) {}
icq* ioc_lookup_icq(io_context*, request_queue*) { return nullptr; }
icq* icq_create(io_context*, request_queue*, gfp_t) { return nullptr; }
void queue_release_icqs(request_queue*) {}

}  // namespace varnu
