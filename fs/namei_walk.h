// The path walk's steps shared by the lookups (namei_walk.cpp) and the open walk
// (namei_open.cpp). Private to the two.
#pragma once

#include <varnu/namei.h>

namespace varnu::walkcore {

// Bits of a single step.
constexpr unsigned STEP_FOLLOW = 0x1;  // follow a link here
constexpr unsigned STEP_MORE = 0x2;    // more components follow in the current text

inline bool in_rcu(const walk_state* w) { return w->flags & WALK_RCU; }

// Links the walk into the current task (sharing the outer walk's link count) and back out.
void walk_state_begin(walk_state* w, int dfd, filename* name, const path* root);
void walk_state_end(walk_state* w);
// Lock-free, then in reference mode on -ECHILD, then revalidating on -ESTALE.
int walk_attempts(walk_state* w, unsigned flags, int (*attempt)(walk_state*, unsigned, void*),
                  void* arg);

// One attempt's pieces.
const char* walk_path_init(walk_state* w, unsigned flags);
int walk_components(walk_state* w, const char* name);
int walk_one_component(walk_state* w, unsigned step);
int lookup_dcache_fast(walk_state* w, path* p, inode** inodep, u32* seqp);
int step_into(walk_state* w, path* p, unsigned step, inode* ino, u32 seq);
int handle_dots(walk_state* w);
int walk_follow_managed(walk_state* w, path* p);
const char* walk_follow_link(walk_state* w);
int walk_complete(walk_state* w);
int walk_leave_rcu(walk_state* w);
void walk_terminate(walk_state* w);
void walk_put_link(walk_state* w);
void path_to_walk(walk_state* w, const path* p);
void path_put_some(path* p);
int walk_path_lookup(walk_state* w, unsigned flags, path* result);

}  // namespace varnu::walkcore
