// Host-only stand-ins for what the line disciplines call in their peers' files, until those
// are merged (the tty core's and termios's stand-ins give the rest). Each definition names
// its owner; the file goes at the final merge.
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>

namespace varnu {

int tty_check_change_for(tty_struct* tty, int sig) { return 0; }  // pty

}  // namespace varnu
