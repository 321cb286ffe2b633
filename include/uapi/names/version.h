/* Version arithmetic for programs that compare interface levels: a three-part version as one
 * number. This kernel names no release of another system, so a comparison against such a
 * release's code sees 0 and takes the program's oldest path. */
#ifndef _UAPI_NAMES_VERSION_H
#define _UAPI_NAMES_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))

#endif
