// The extensions of the extended physical model: the map with options, the air's coefficient,
// the A-weighting and the broadband sum. Not in ZELK.dll, which keeps exactly its five exports.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <cmath>
#include <cstddef>
#include <limits>

#include "boundary/host_call.h"
#include "boundary/library_state.h"
#include "boundary/model_record.h"
#include "prediction/eq/stack_eq.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/model/air_absorption.h"
#include "prediction/model/level_weighting.h"
#include "prediction/model/spl_model.h"
#include "runtime/fp_environment.h"
#include "runtime/messages.h"

using namespace zelk;

#if defined(__EMSCRIPTEN__)
// The page writes the record into the module's memory at these offsets (web/src/engine.js).
static_assert(sizeof(void*) == 4 && offsetof(ZelkModel, temperatureC) == 16 && offsetof(ZelkModel, floor) == 48 &&
                  offsetof(ZelkModel, floorY) == 56 && offsetof(ZelkModel, floorReflection) == 64 &&
                  offsetof(ZelkModel, registers) == 68 && sizeof(ZelkRegisterModel) == 28 &&
                  offsetof(ZelkRegisterModel, polarDb) == 24 && offsetof(ZelkModel, nSolidLines) == 180 &&
                  offsetof(ZelkModel, solidPoints) == 184 && offsetof(ZelkModel, solidXY) == 188 &&
                  sizeof(ZelkModel) == 192,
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
  if (model == nullptr) {  // the header forbids it; a host still gets a message, not a crash
    Warn(text::kSpModel, text::kModelMissing);
    return;
  }
  ModelOptions options{};
  if (!MapOptionsOf(*model, *nBands, *nFreqs, lib.registers, options)) return;
  if (!ContourSpl(*nRecv, *nBands, *nFreqs, recvXY, bandFreqs, splOut, lib.registers, lib.model, lib.splTables,
                  SplThreading{lib.splThreads, kSplMinTermsPerThread}, &lib.lastMap, &options)) {
    ErrMsg(text::kNoMemory);
  }
}

ZELK_API void ZELK_STACKEQ_MODEL(const ZelkModel* model, const int32_t* regIndex, const int32_t* nEqFreqs,
                                 const int32_t* smoothWidth, const double* speed, const double* listenPos,
                                 const double* eqFreqs, double* eqOut) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  if (model == nullptr) {  // as the map: a message, not a crash
    Warn(text::kSpModel, text::kModelMissing);
    return;
  }
  if (!ZelkModelVersionKnown(model->version)) {
    Warn(text::kSpModel, text::kModelVersion);
    return;
  }
  // As X_STACKEQ: the speed changes first; no register, or an empty one, is a flat curve.
  lib.model.soundSpeed = *speed;
  const int32_t reg = *regIndex;
  const int32_t n = *nEqFreqs;
  if (reg < 1 || reg > kRegisters || lib.registers[reg - 1].inUse == 0) {
    if (reg < 1 || reg > kRegisters) Warn(text::kStackEq, text::kBadRegister);
    for (int32_t i = 0; i < n; ++i) eqOut[i] = 0.0;
    return;
  }
  if (n <= 0) return;
  // The map of this register alone: a copy of it among registers not in use.
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  std::unique_ptr<Registers> alone(new (std::nothrow) Registers());
  if (!alone) {
    ErrMsg(text::kNoMemory);
    return;
  }
  alone->r[reg - 1] = lib.registers[reg - 1];
  const ModelOptions options = OptionsOf(*model);
  const ModelFault fault = CheckModelOptions(options, n + 1, 1, alone->r);
  if (fault != ModelFault::kNone) {
    Warn(text::kSpModel, ModelFaultText(fault));
    return;
  }
  // listenPos: element 1 is x and element 3 is y, as X_STACKEQ reads it.
  if (!ModelEqCurve(options, alone->r, lib.model, lib.splTables, SplThreading{lib.splThreads, kSplMinTermsPerThread},
                    n, *smoothWidth, listenPos[0], listenPos[2], eqFreqs, eqOut)) {
    ErrMsg(text::kNoMemory);
  }
}

// Opens no HostCall because it works on its arguments alone and leaves the library-wide state
// untouched.
ZELK_API void ZELK_AIR_ATTENUATION(const int32_t* n, const double* freqs, const double* temperatureC,
                                   const double* humidityPct, const double* pressureKpa, double* dbPerMetre) {
  FpEnvironmentGuard guard;
  const AirConditions air{*temperatureC, *humidityPct, *pressureKpa};
  // The air is the same for the whole list, so it is judged once. Unusable air shows no message:
  // every entry becomes NaN instead.
  const bool usable = AirConditionsUsable(air);
  for (int32_t i = 0; i < *n; ++i) {
    dbPerMetre[i] = usable ? AirAttenuationDbPerMetre(freqs[i], air) : std::numeric_limits<double>::quiet_NaN();
  }
}

ZELK_API void ZELK_A_WEIGHTING(const int32_t* n, const double* freqs, double* weightDb) {
  FpEnvironmentGuard guard;
  for (int32_t i = 0; i < *n; ++i) weightDb[i] = AWeightingDb(freqs[i]);
}

// The levels are laid out as the map writes them, receiver index fastest, so one receiver's bands
// lie nRecv cells apart. With 3 receivers and 2 bands, receiver index 1 has its levels in cells 1
// and 4.
ZELK_API void ZELK_BROADBAND(const int32_t* nRecv, const int32_t* nBands, const double* levels,
                             const double* weightsDb, double* out) {
  FpEnvironmentGuard guard;
  for (int32_t i = 0; i < *nRecv; ++i) out[i] = BroadbandLevelDb(levels + i, *nBands, *nRecv, weightsDb);
}

}  // extern "C"

#endif  // !_WIN32
