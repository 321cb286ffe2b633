// Error numbers: the user-visible ones plus those that never leave the kernel.
#pragma once

#include <uapi/varnu/errno.h>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define E_STALE_OPEN_RETRY 518  // a file system asks the open walk to try again
#define PARAM_NOT_MINE 519  // a mount parameter the file system does not know
#define ENOTSUPP 524
#define ETOOSMALL 525  // a user buffer too small for the answer
#define EIOCBQUEUED 529  // an iterator operation queued the request instead of finishing it
// A page with a hardware memory error (get_user_pages with FOLL_HWPOISON).
#define EHWPOISON 133
