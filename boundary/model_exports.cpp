// The extensions of the extended physical model: the map with options, the air's coefficient,
// the A-weighting and the broadband sum. Not in ZELK.dll, which keeps exactly its five exports.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <cmath>
#include <cstddef>
#include <limits>

#include "boundary/base/fp_environment.h"
#include "boundary/base/messages.h"
#include "boundary/host_call.h"
#include "boundary/library_state.h"
#include "boundary/model_record.h"
#include "prediction/air_absorption.h"
#include "prediction/level_weighting.h"
#include "prediction/spl_fast.h"
#include "prediction/spl_map.h"
#include "prediction/spl_model.h"

using namespace zelk;

#if defined(__EMSCRIPTEN__)
// The page writes the record into the module's memory at these offsets (web/src/engine.js).
static_assert(sizeof(void*) == 4 && offsetof(ZelkModel, temperatureC) == 16 && offsetof(ZelkModel, floor) == 48 &&
                  offsetof(ZelkModel, floorY) == 56 && offsetof(ZelkModel, floorReflection) == 64 &&
                  offsetof(ZelkModel, registers) == 68 && sizeof(ZelkRegisterModel) == 28 &&
                  offsetof(ZelkRegisterModel, polarDb) == 24 && sizeof(ZelkModel) == 184,
              "the page's layout of the model record");
#endif


extern "C" {

ZELK_API void ZELK_CONTOUR_SPL_MODEL(const ZelkModel* model, const int32_t* nRecv, const int32_t* nBands,
                                     const int32_t* nFreqs, const float* recvXY, const double* bandFreqs,
                                     double* splOut) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  ModelOptions options{};
  if (!MapOptionsOf(*model, *nBands, *nFreqs, lib.registers, options)) return;
  if (!ContourSpl(*nRecv, *nBands, *nFreqs, recvXY, bandFreqs, splOut, lib.registers, lib.model, lib.splTables,
                  SplThreading{lib.splThreads, kSplMinTermsPerThread}, &lib.lastMap, &options)) {
    ErrMsg(text::kNoMemory);
  }
}

ZELK_API void ZELK_AIR_ATTENUATION(const int32_t* n, const double* freqs, const double* temperatureC,
                                   const double* humidityPct, const double* pressureKpa, double* dbPerMetre) {
  FpEnvironmentGuard guard;
  const AirConditions air{*temperatureC, *humidityPct, *pressureKpa};
  const bool usable = AirConditionsUsable(air);
  for (int32_t i = 0; i < *n; ++i) {
    dbPerMetre[i] = usable ? AirAttenuationDbPerMetre(freqs[i], air) : std::numeric_limits<double>::quiet_NaN();
  }
}

ZELK_API void ZELK_A_WEIGHTING(const int32_t* n, const double* freqs, double* weightDb) {
  FpEnvironmentGuard guard;
  for (int32_t i = 0; i < *n; ++i) weightDb[i] = AWeightingDb(freqs[i]);
}

ZELK_API void ZELK_BROADBAND(const int32_t* nRecv, const int32_t* nBands, const double* levels,
                             const double* weightsDb, double* out) {
  FpEnvironmentGuard guard;
  for (int32_t i = 0; i < *nRecv; ++i) out[i] = BroadbandLevelDb(levels + i, *nBands, *nRecv, weightsDb);
}

}  // extern "C"

#endif  // !_WIN32
