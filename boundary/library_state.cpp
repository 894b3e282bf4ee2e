#include "boundary/library_state.h"

namespace zelk {

namespace {
LibraryState library{};  // static storage: all zero when the library is loaded
}  // namespace

LibraryState& Library() { return library; }

}  // namespace zelk
