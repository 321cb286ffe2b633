// EXPORT_SYMBOL(name) and EXPORT_SYMBOL_GPL(name): make a function or variable defined at
// namespace scope available to loadable modules (<asm/export.h>).
#pragma once

#include <asm/export.h>
