// Visibility of the library's interface: everything is hidden unless marked.
#pragma once

#if defined(_WIN32)
#  if defined(TARNCASCADE_BUILDING)
#    define TARNCASCADE_API __declspec(dllexport)
#  else
#    define TARNCASCADE_API __declspec(dllimport)
#  endif
#else
#  define TARNCASCADE_API __attribute__((visibility("default")))
#endif
