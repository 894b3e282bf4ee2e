// Fixture of the layering check: a header of the model's room that includes one of the room above.
#pragma once
#include "prediction/map/lanes.h"
