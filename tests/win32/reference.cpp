// Runs the host scenario against the Linux libzelk.so and writes what it produced, so that the
// 32-bit host can compare ZELK.dll with it. Usage: zelk_reference OUTPUT_FILE
// Output: one line per float64 ("value " and its 16 hex digits, bit for bit), then one line per
// message raised ("message", text and caption separated by tabs).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scenario.h"
#include "zelk/exports.h"

namespace {

std::vector<zelk_scenario::Message> raised;

void Record(const char* text, const char* caption, void*) { raised.push_back({text, caption}); }

void Call(zelk_scenario::Op op, std::initializer_list<const void*> list) {
  using zelk_scenario::Op;
  const std::vector<const void*> a(list);
  // The arguments come as untyped references; each operation gets them with its own types.
  auto i32 = [&](int k) { return static_cast<const int32_t*>(a[k]); };
  auto f64 = [&](int k) { return static_cast<const double*>(a[k]); };
  switch (op) {
    case Op::kSpArrayInit:
      X_SPARRAYINIT();
      break;
    case Op::kSpArray:
      X_SPARRAY(f64(0), i32(1), i32(2), static_cast<const unsigned char*>(a[3]), f64(4), f64(5));
      break;
    case Op::kContourSpl:
      X_CONTOUR_SPL(i32(0), i32(1), i32(2), static_cast<const float*>(a[3]), f64(4),
                    const_cast<double*>(f64(5)));
      break;
    case Op::kStackEq:
      X_STACKEQ(i32(0), i32(1), i32(2), f64(3), f64(4), f64(5), const_cast<double*>(f64(6)));
      break;
    case Op::kVbMsgBox:
      VBMSGBOX(static_cast<const char* const*>(a[0]), static_cast<const char* const*>(a[1]));
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  ZELK_SET_MESSAGE_HANDLER(&Record, nullptr);
  const zelk_scenario::Outcome outcome = zelk_scenario::Run(Call);
  if (raised != outcome.expected) {
    std::fprintf(stderr, "libzelk.so raised %zu messages, the scenario expects %zu\n", raised.size(),
                 outcome.expected.size());
    return 1;
  }
  std::FILE* file = std::fopen(argv[1], "w");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  for (double v : outcome.values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::fprintf(file, "value %016" PRIx64 "\n", bits);
  }
  for (const zelk_scenario::Message& m : raised) std::fprintf(file, "message\t%s\t%s\n", m.text.c_str(), m.caption.c_str());
  return std::fclose(file) == 0 ? 0 : 2;
}
