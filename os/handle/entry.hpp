// Entry points of system libraries looked up at run time, for calls that a library may lack (an older system, or
// Wine): typed, and null when the library or the entry is missing. Windows only.
#pragma once

#include <windows.h>

namespace handle {

template <typename F>
F Entry(HMODULE library, const char* name) {
  return library == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The library is loaded when it is not yet; it stays loaded.
template <typename F>
F Entry(const wchar_t* library, const char* name) {
  return Entry<F>(LoadLibraryW(library), name);
}

}  // namespace handle
