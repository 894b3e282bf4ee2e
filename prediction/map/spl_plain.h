// The plain loop of the SPL map, kept as the reference: one receiver, one point, one frequency at a
// time, with std::cos and std::sin.
#pragma once

#include <cstdint>

#include "prediction/map/spl_request.h"

namespace zelk {

// Computes receivers first ... end - 1 (0-based) of request into its splOut. acc is the complex
// accumulator of one receiver, 2 * nBands * nFreqs doubles.
void SplReceiversPlain(const SplRequest& request, int32_t first, int32_t end, double* acc);

}  // namespace zelk
