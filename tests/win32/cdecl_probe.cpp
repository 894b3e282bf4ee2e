// A tiny DLL with the same two-reference function built with both conventions. The host measures
// both through the thunk it uses for ZELK.dll, to show that its stack check tells them apart: the
// cdecl one leaves its 8 bytes of arguments on the stack, the stdcall one removes them.
#include <cstdint>

extern "C" {

__declspec(dllexport) void __cdecl ProbeCdecl(const int32_t* value, int32_t* result) { *result = *value + 1; }

__declspec(dllexport) void __stdcall ProbeStdcall(const int32_t* value, int32_t* result) { *result = *value + 2; }

}  // extern "C"
