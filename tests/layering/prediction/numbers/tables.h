// Fixture of the layering check: a lower header that includes the library state.
#pragma once
#include "arraymodel/points.h"
#include "boundary/library_state.h"
