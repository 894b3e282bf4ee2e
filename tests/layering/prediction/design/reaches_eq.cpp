// Fixture of the layering check: design and EQ stand side by side, so neither may include the other.
#include "prediction/eq/uses_map.h"
