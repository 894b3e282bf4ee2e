/*
 * ZELK: the version of this interface and of libzelk.so, written here once: the build reads it
 * (CMakeLists.txt), the library reports what it was built as (ZELK_VERSION in exports.h), and a
 * host can compare the two. libzelk.so's soname carries the major number (libzelk.so.0): a host
 * built against one major version runs with any library of that major version.
 */
#ifndef ZELK_VERSION_H
#define ZELK_VERSION_H

#define ZELK_VERSION_MAJOR 0
#define ZELK_VERSION_MINOR 1
#define ZELK_VERSION_PATCH 0

#endif /* ZELK_VERSION_H */
