# The 32-bit Windows library ZELK.dll (included by the top-level CMakeLists.txt when WIN32).
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "ZELK.dll is a 32-bit library: configure with cmake/toolchain-i686-mingw.cmake")
endif()

# A 32-bit host may call with the stack aligned to 4 bytes only, while GCC assumes 16 for its
# SSE spills: every engine function that needs more realigns its own frame.
target_compile_options(zelk_objects PRIVATE -mstackrealign)
# MessageBoxA lives in USER32.
target_link_libraries(zelk_objects PUBLIC user32)

# The exports are listed in zelk.def only: names, ordinals and the stdcall symbols behind them.
# No declaration carries __declspec(dllexport), which would add the decorated names as well.
add_library(zelk SHARED $<TARGET_OBJECTS:zelk_objects> ${PROJECT_SOURCE_DIR}/boundary/zelk.def)
add_library(zelk::zelk ALIAS zelk)
target_link_libraries(zelk PRIVATE Threads::Threads user32)
# --exclude-all-symbols keeps the static runtime's symbols out of the export table as well; a
# release build carries no debug sections.
target_link_options(zelk PRIVATE -static -Wl,--exclude-all-symbols -Wl,--no-undefined $<$<CONFIG:Release>:-s>)
set_target_properties(zelk PROPERTIES OUTPUT_NAME ZELK PREFIX "" SUFFIX ".dll"
  IMPORT_PREFIX "" IMPORT_SUFFIX ".lib.a" LINK_DEPENDS ${PROJECT_SOURCE_DIR}/boundary/zelk.def)

# The programs that load ZELK.dll the way a Windows host does.
if(ZELK_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/win32 ${CMAKE_BINARY_DIR}/win32)
endif()
