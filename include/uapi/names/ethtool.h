/* The device-settings interface by its conventional names, as far as programs here spell
 * them: the request, the link and driver-information commands and their records. */
#ifndef _UAPI_NAMES_ETHTOOL_H
#define _UAPI_NAMES_ETHTOOL_H

#include <varnu/ethtool.h>
#include "sockios.h"

#define ETHTOOL_GDRVINFO ETHTOOL_DRIVER_INFO
#define ETHTOOL_GLINK ETHTOOL_GET_LINK
#define ethtool_drvinfo ethtool_driver_info_rec

/* struct ethtool_value_rec, its value under its conventional name. */
struct ethtool_value {
    unsigned int cmd;
    unsigned int data;
};

#endif
