# The SPL map's AVX2 kernel: one source file built for AVX2 and FMA, chosen at run time only on a
# CPU that has both (prediction/map/spl_fast.cpp). Every other file keeps the target's baseline.
set(ZELK_AVX2_SOURCE ${PROJECT_SOURCE_DIR}/prediction/map/spl_fast_avx2.cpp)

if(NOT EMSCRIPTEN AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(ZELK_AVX2_FLAGS -mavx2 -mfma)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # i686 promises only 16-byte (Linux) or 4-byte (Windows) stack alignment at a call; the
    # 256-bit spills of this file need 32, so every function of it realigns its own frame.
    list(APPEND ZELK_AVX2_FLAGS -mstackrealign)
  endif()
  set_source_files_properties(${ZELK_AVX2_SOURCE} PROPERTIES COMPILE_OPTIONS "${ZELK_AVX2_FLAGS}")
  target_compile_definitions(zelk_objects PRIVATE ZELK_HAVE_AVX2_KERNEL)
endif()

# The AVX-512 kernel (AVX-512F and DQ, eight float64 lanes in one register), chosen at run time only
# on a CPU and operating system that support it. In the 32-bit library too: with only eight vector
# registers there, it still ran 1.76 x the AVX2 kernel under Wine, with the same maps
# (docs/performance.md); its 64-byte spills need the frame realigned, as the AVX2 file's do.
set(ZELK_AVX512_SOURCE ${PROJECT_SOURCE_DIR}/prediction/map/spl_fast_avx512.cpp)
if(NOT EMSCRIPTEN AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(ZELK_AVX512_FLAGS -mavx512f -mavx512dq -mfma)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    list(APPEND ZELK_AVX512_FLAGS -mstackrealign)
  endif()
  set_source_files_properties(${ZELK_AVX512_SOURCE} PROPERTIES COMPILE_OPTIONS "${ZELK_AVX512_FLAGS}")
  target_compile_definitions(zelk_objects PRIVATE ZELK_HAVE_AVX512_KERNEL)
endif()
