# The SPL map's AVX2 kernel: one source file built for AVX2 and FMA, chosen at run time only on a
# CPU that has both (prediction/spl_fast.cpp). Every other file keeps the target's baseline.
set(ZELK_AVX2_SOURCE ${PROJECT_SOURCE_DIR}/prediction/spl_fast_avx2.cpp)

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
