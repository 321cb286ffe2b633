// Host-only stand-ins so that the termios, flip-buffer and port code links before its peers'
// definitions are on this branch. Each follows its owner's documented contract in the
// simplest way; the termios tests set up their terminals so that the real definitions give
// the same answers. Deleted at the final merge.

#include <varnu/atomic.h>
#include <varnu/file.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu {

// (The tty core, line-discipline and job-control calls are real or in standin_ttycore.cpp now.)

}  // namespace varnu
