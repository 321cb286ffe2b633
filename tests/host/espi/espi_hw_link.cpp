// The eSPI register model, shared with the test image.
#include "../../models/espi/espi_hw.cpp"
