// The per-user accounting of pipe ring pages, shared by allocation (fs/pipe.cpp) and the
// size command of pipe files (fs/pipe_files.cpp).
#pragma once

namespace varnu {

struct user_record;

// Moves the user's charge from `old` to `now` pages; returns the user's new total.
unsigned long account_pipe_buffers(user_record* user, unsigned long old, unsigned long now);
bool too_many_pipe_buffers_soft(unsigned long user_bufs);
bool too_many_pipe_buffers_hard(unsigned long user_bufs);
// Neither the resource override nor system administration.
bool pipe_is_unprivileged_user();

}  // namespace varnu
