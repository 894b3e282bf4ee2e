// Fixture of the layering check: reaches the library state through a header of its own layer.
#include "prediction/numbers/tables.h"
