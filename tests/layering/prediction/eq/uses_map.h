// Fixture of the layering check: a header of the EQ's room that uses the map below it, as it may.
#pragma once
#include "prediction/map/lanes.h"
