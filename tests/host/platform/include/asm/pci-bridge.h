// Host twin of the host-bridge record and its interface: the image's own header, which holds
// nothing of the processor's, so that the host tests of the controller driver build the same
// record. The functions behind it are linked only into the binaries that test them.
#pragma once

#include "../../../../../arch/powerpc/include/asm/pci-bridge.h"
