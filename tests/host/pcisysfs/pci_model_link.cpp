// The configuration-space model of the PCI tests, built into this folder's binary too.
#include "../pci/pci_model.cpp"
