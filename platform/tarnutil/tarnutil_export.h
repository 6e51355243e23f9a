// Visibility of the utility library's interface: everything is hidden unless marked.
#pragma once

#if defined(_WIN32)
#  if defined(TARNUTIL_BUILDING)
#    define TARNUTIL_API __declspec(dllexport)
#  else
#    define TARNUTIL_API __declspec(dllimport)
#  endif
#else
#  define TARNUTIL_API __attribute__((visibility("default")))
#endif
