# The engine's layers run one way. Run as: cmake -DZELK_ROOT=<source tree> -P check_layers.cmake
#  - No file under arraymodel/, prediction/ or transforms/ includes, directly or through other
#    headers, a header of boundary/ above its ground floor boundary/base/ (the library-wide state,
#    the exported operations) or the exported interface zelk/exports.h.
#  - Nothing under boundary/base/ includes a header outside boundary/base/.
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
# Each layer as "folder=regex of the headers its files may reach".
set(layers
  "arraymodel=^(arraymodel|prediction|transforms|boundary/base)/"
  "prediction=^(arraymodel|prediction|transforms|boundary/base)/"
  "transforms=^(arraymodel|prediction|transforms|boundary/base)/"
  "boundary/base=^boundary/base/")
foreach(layer IN LISTS layers)
  string(FIND "${layer}" "=" at)
  string(SUBSTRING "${layer}" 0 ${at} folder)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${layer}" ${at} -1 allowed)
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
  message(FATAL_ERROR "layering: a lower layer reaches the one above it:${faults}")
endif()
message(STATUS "layering: arraymodel/, prediction/, transforms/ and boundary/base/ reach nothing above them")
