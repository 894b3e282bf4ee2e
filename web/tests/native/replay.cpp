// Replays a scene that the page sent to its engine, on the native library, so that the tests can
// compare the two results. Usage: replay SCENE OUT [repeat]
//
// SCENE (little-endian): "ZSC1"; int32 nArrays; per array float64 speed, x, y, int32 nBoxes and
// nBoxes box records of 356 bytes; int32 nRecv and nRecv float32 (x, y) pairs; int32 nBands,
// nFreqs and (nBands, nFreqs) float64 frequencies, band fastest; int32 nSolid and per solid line
// (the venue's occlusion) int32 nPoints and as many float64 (x, y) pairs; int32 hasFloor, and when
// it is 1: float64 the floor's y and nBands float64 reflection factors; int32 hasEq, and when it is 1:
// int32 smooth, float64 speed, x, y, int32 nEqFreqs and as many float64 frequencies.
// OUT: the (nRecv, nBands) float64 levels, then with hasEq one float64 curve per array.
// With repeat > 0 the map is computed that many more times on one thread and the best time per
// map is printed in milliseconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelk/exports.h"

namespace {

struct Reader {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
  void Take(void* out, std::size_t n) {
    if (at + n > bytes.size()) throw std::runtime_error("scene file ends early");
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  }
  template <class T>
  T Get() {
    T v;
    Take(&v, sizeof v);
    return v;
  }
  template <class T>
  std::vector<T> GetMany(std::size_t n) {
    std::vector<T> v(n);
    if (n) Take(v.data(), n * sizeof(T));
    return v;
  }
};

struct StoredArray {
  double speed, x, y;
  int32_t nBoxes;
  std::vector<unsigned char> records;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SCENE OUT [repeat]\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    Reader r{std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
    char magic[4];
    r.Take(magic, 4);
    if (std::memcmp(magic, "ZSC1", 4) != 0) throw std::runtime_error("not a scene file");
    const int32_t nArrays = r.Get<int32_t>();
    std::vector<StoredArray> arrays;
    for (int32_t a = 0; a < nArrays; ++a) {
      StoredArray s;
      s.speed = r.Get<double>();
      s.x = r.Get<double>();
      s.y = r.Get<double>();
      s.nBoxes = r.Get<int32_t>();
      s.records = r.GetMany<unsigned char>(static_cast<std::size_t>(s.nBoxes) * ZELK_BOX_RECORD_SIZE);
      arrays.push_back(std::move(s));
    }
    const int32_t nRecv = r.Get<int32_t>();
    const std::vector<float> recv = r.GetMany<float>(2 * static_cast<std::size_t>(nRecv));
    const int32_t nBands = r.Get<int32_t>();
    const int32_t nFreqs = r.Get<int32_t>();
    const std::vector<double> freqs = r.GetMany<double>(static_cast<std::size_t>(nBands) * nFreqs);
    const int32_t nSolid = r.Get<int32_t>();
    std::vector<int32_t> solidPoints;
    std::vector<double> solidXY;
    for (int32_t k = 0; k < nSolid; ++k) {
      solidPoints.push_back(r.Get<int32_t>());
      const std::vector<double> xy = r.GetMany<double>(2 * static_cast<std::size_t>(solidPoints.back()));
      solidXY.insert(solidXY.end(), xy.begin(), xy.end());
    }
    const int32_t hasFloor = r.Get<int32_t>();
    double floorY = 0.0;
    std::vector<double> reflection;
    if (hasFloor == 1) {
      floorY = r.Get<double>();
      reflection = r.GetMany<double>(static_cast<std::size_t>(nBands));
    }
    // With solid lines or a floor, the extended map with them alone (the page's record of a venue
    // whose model is its occlusion and its floor); without, X_CONTOUR_SPL.
    ZelkModel model;
    std::memset(&model, 0, sizeof model);
    model.version = ZELK_MODEL_VERSION;
    model.nSolidLines = nSolid;
    model.solidPoints = solidPoints.data();
    model.solidXY = solidXY.data();
    model.floor = hasFloor == 1 ? 1 : 0;
    model.floorY = floorY;
    model.floorReflection = reflection.data();
    const auto map = [&](double* out) {
      if (nSolid > 0 || hasFloor == 1) {
        ZELK_CONTOUR_SPL_MODEL(&model, &nRecv, &nBands, &nFreqs, recv.data(), freqs.data(), out);
      } else {
        X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv.data(), freqs.data(), out);
      }
    };
    const int32_t hasEq = r.Get<int32_t>();

    // The page's worker computes on its own thread alone; so does this replay.
    const int32_t one = 1;
    ZELK_SET_THREADS(&one);
    X_SPARRAYINIT();
    for (int32_t a = 0; a < nArrays; ++a) {
      const int32_t reg = a + 1;
      X_SPARRAY(&arrays[a].speed, &reg, &arrays[a].nBoxes, arrays[a].records.data(), &arrays[a].x, &arrays[a].y);
    }
    // The library leaves the cells of blank receivers as they were: NaN, as on the page.
    std::vector<double> spl(static_cast<std::size_t>(nRecv) * nBands, std::numeric_limits<double>::quiet_NaN());
    map(spl.data());

    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(spl.data()), static_cast<std::streamsize>(spl.size() * sizeof(double)));
    if (hasEq == 1) {
      const int32_t smooth = r.Get<int32_t>();
      const double speed = r.Get<double>();
      const double listenPos[3] = {r.Get<double>(), 0.0, r.Get<double>()};
      const int32_t nEq = r.Get<int32_t>();
      const std::vector<double> eqFreqs = r.GetMany<double>(static_cast<std::size_t>(nEq));
      std::vector<double> curve(static_cast<std::size_t>(nEq));
      for (int32_t a = 0; a < nArrays; ++a) {
        const int32_t reg = a + 1;
        X_STACKEQ(&reg, &nEq, &smooth, &speed, listenPos, eqFreqs.data(), curve.data());
        out.write(reinterpret_cast<const char*>(curve.data()), static_cast<std::streamsize>(curve.size() * sizeof(double)));
      }
    }

    const int repeat = argc > 3 ? std::stoi(argv[3]) : 0;
    double best = 1e300;
    for (int k = 0; k < repeat; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      map(spl.data());
      const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
      if (ms.count() < best) best = ms.count();
    }
    if (repeat > 0) std::printf("%.3f\n", best);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay: %s\n", e.what());
    return 1;
  }
  return 0;
}
