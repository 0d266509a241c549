#pragma once

// Marks the library's exported interface; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VANTREL_BUILDING)
#    define VANTREL_API __declspec(dllexport)
#  else
#    define VANTREL_API __declspec(dllimport)
#  endif
#else
#  define VANTREL_API __attribute__((visibility("default")))
#endif
