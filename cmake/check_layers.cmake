# The engine's layers run one way. Run as: cmake -DZELK_ROOT=<source tree> -P check_layers.cmake
# Each folder below names the folders whose headers its files may reach, directly or through other
# headers; boundary/ (the library-wide state, the exported operations) and the exported interface
# zelk/exports.h stand above them all and are reached by none:
#  - runtime/ (messages, FP guard, platform layer, allocation helpers) is the floor: every layer may
#    use it, and it reaches nothing outside itself.
#  - arraymodel/ and transforms/ stand on runtime/ only, side by side.
#  - prediction/ is in rooms, each on the ones before it: numbers, model, map, then eq and design
#    side by side (neither reaches the other). No file of prediction/ lies outside a room.
# Quoted includes are followed, resolved against the tree and its include/ folder; system headers
# (angle brackets) are not. Fails naming the file at fault and the chain of headers that leads there.
cmake_minimum_required(VERSION 3.20)
if(NOT ZELK_ROOT)
  message(FATAL_ERROR "check_layers.cmake: set ZELK_ROOT to the source tree")
endif()

# Direct quoted includes of a file, as paths relative to ZELK_ROOT (those not found are skipped).
function(zelk_direct_includes file out)
  file(STRINGS "${ZELK_ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    if(EXISTS "${ZELK_ROOT}/${name}")
      list(APPEND found "${name}")
    elseif(EXISTS "${ZELK_ROOT}/include/${name}")
      list(APPEND found "include/${name}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Walks the includes of start breadth first; sets out to "<header>=<chain>" for the first header
# that `allowed` (a regex over paths) does not accept, or to "" when there is none.
function(zelk_first_forbidden start allowed out)
  set(queue "${start}")
  set(seen "${start}")
  set(chain_${start} "")
  while(queue)
    list(POP_FRONT queue current)
    zelk_direct_includes("${current}" includes)
    foreach(header IN LISTS includes)
      if(header IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${header}")
      if(chain_${current} STREQUAL "")
        set(chain_${header} "${current}")
      else()
        set(chain_${header} "${chain_${current}} -> ${current}")
      endif()
      if(NOT header MATCHES "${allowed}")
        set(${out} "${header}=${chain_${header}}" PARENT_SCOPE)
        return()
      endif()
      list(APPEND queue "${header}")
    endforeach()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(faults "")
# Each layer as "folder=the folders its files may reach".
set(layers
  "runtime=runtime"
  "arraymodel=runtime|arraymodel"
  "transforms=runtime|transforms"
  "prediction/numbers=runtime|arraymodel|transforms|prediction/numbers"
  "prediction/model=runtime|arraymodel|transforms|prediction/numbers|prediction/model"
  "prediction/map=runtime|arraymodel|transforms|prediction/numbers|prediction/model|prediction/map"
  "prediction/eq=runtime|arraymodel|transforms|prediction/numbers|prediction/model|prediction/map|prediction/eq"
  "prediction/design=runtime|arraymodel|transforms|prediction/numbers|prediction/model|prediction/map|prediction/design")
set(rooms "")
foreach(layer IN LISTS layers)
  if(layer MATCHES "^prediction/([^=]+)=")
    list(APPEND rooms "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A file of prediction/ outside the rooms above would be checked against no rule.
file(GLOB_RECURSE loose RELATIVE "${ZELK_ROOT}" "${ZELK_ROOT}/prediction/*.h" "${ZELK_ROOT}/prediction/*.cpp")
list(SORT loose)
list(JOIN rooms "|" room_pattern)
foreach(file IN LISTS loose)
  if(NOT file MATCHES "^prediction/(${room_pattern})/")
    list(JOIN rooms ", " room_names)
    string(APPEND faults "\n  ${file} is in none of the rooms of prediction/ (${room_names})")
  endif()
endforeach()

foreach(layer IN LISTS layers)
  string(FIND "${layer}" "=" at)
  string(SUBSTRING "${layer}" 0 ${at} folder)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${layer}" ${at} -1 reachable)
  set(allowed "^(${reachable})/")
  file(GLOB_RECURSE files RELATIVE "${ZELK_ROOT}" "${ZELK_ROOT}/${folder}/*.h" "${ZELK_ROOT}/${folder}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    zelk_first_forbidden("${file}" "${allowed}" hit)
    if(hit)
      string(FIND "${hit}" "=" at)
      string(SUBSTRING "${hit}" 0 ${at} header)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${hit}" ${at} -1 chain)
      if(chain STREQUAL file)
        string(APPEND faults "\n  ${file} includes ${header}")
      else()
        string(REGEX REPLACE "^${file} -> " "" via "${chain}")
        string(APPEND faults "\n  ${file} reaches ${header} through ${via}")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "layering: the layers do not run one way:${faults}")
endif()
message(STATUS "layering: runtime/, arraymodel/, transforms/ and the rooms of prediction/ reach nothing above them")
