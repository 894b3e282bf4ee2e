// Fixture of the layering check: the floor including a header of a layer above it.
#pragma once
#include "arraymodel/points.h"
