/* The MII register requests and the registers programs read through them, by their
 * conventional names: the request's PHY record and the Clause-22 control and status
 * registers with the status register's link bit. */
#ifndef _UAPI_NAMES_MII_H
#define _UAPI_NAMES_MII_H

#include "sockios.h"

#define mii_ioctl_data netif_mii_data

#define MII_BMCR 0x00    /* control */
#define MII_BMSR 0x01    /* status */
#define MII_ADVERTISE 0x04
#define MII_LPA 0x05     /* the link partner's abilities */
#define MII_CTRL1000 0x09
#define MII_STAT1000 0x0a
#define MII_ESTATUS 0x0f

#define BMCR_RESET 0x8000
#define BMCR_ANENABLE 0x1000
#define BMSR_LSTATUS 0x0004  /* link up */
#define BMSR_ANEGCOMPLETE 0x0020

#endif
