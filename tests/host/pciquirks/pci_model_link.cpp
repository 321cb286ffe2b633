// The configuration-space model, built into this folder's binary too.
#include "../pci/pci_model.cpp"
