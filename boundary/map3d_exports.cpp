// The SPL map in three dimensions. Not in ZELK.dll, which keeps exactly its five exports.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <cstddef>

#include "boundary/host_call.h"
#include "boundary/library_state.h"
#include "boundary/model_record.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/model/spl_model.h"
#include "runtime/fp_environment.h"
#include "runtime/messages.h"

using namespace zelk;

#if defined(__EMSCRIPTEN__)
// A page that writes the record into the module's memory needs these offsets.
static_assert(sizeof(void*) == 4 && sizeof(ZelkPlacement) == 40 && offsetof(ZelkPlacement, horizontal) == 24 &&
                  offsetof(ZelkPlacement, polarDb) == 36 && offsetof(ZelkMap3d, arrays) == 8 &&
                  sizeof(ZelkMap3d) == 168,
              "the page's layout of the three-dimensional map record");
#endif

extern "C" {

// Works through a fixed sequence: the lock, the version, the optional model record, the
// placements, then the calculation. Each check that fails shows its message and returns before
// splOut is handed to ContourSpl3d.
ZELK_API void ZELK_CONTOUR_SPL_3D(const ZelkMap3d* map, const int32_t* nRecv, const int32_t* nBands,
                                  const int32_t* nFreqs, const float* recvXYZ, const double* bandFreqs,
                                  double* splOut) {
  // Declared before the host call, so it is destroyed after it: the lock is released first.
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  // Tested before any other field is read, since the version tells whether the record has the
  // layout compiled in here.
  if (map->version != ZELK_MAP3D_VERSION) {
    Warn(text::kSpModel, text::kMap3dVersion);
    return;
  }
  // A null model skips the record check and leaves these options value-initialised.
  ModelOptions options{};
  if (map->model != nullptr && !MapOptionsOf(*map->model, *nBands, *nFreqs, lib.registers, options)) return;
  const Placements placements = PlacementsOf(*map);
  int32_t inUse[kRegisters];
  for (int r = 0; r < kRegisters; ++r) inUse[r] = lib.registers[r].inUse;
  if (!CheckPlacementsShown(placements, *nBands, inUse)) return;
  // The tables and the thread report belong to the library state, so the lock must still be held
  // here. A false result is shown as lack of memory.
  if (!ContourSpl3d(SplBestKernel(), SplThreading{lib.splThreads, kSplMinTermsPerThread}, *nRecv, *nBands, *nFreqs,
                    recvXYZ, bandFreqs, splOut, lib.registers, lib.model, lib.splTables, &lib.lastMap, &options,
                    placements)) {
    ErrMsg(text::kNoMemory);
  }
}

}  // extern "C"

#endif  // !_WIN32
