// Finding and starting the WebView2 runtime: Microsoft's loader beside the program when it is there, else the
// installed runtime's own library, found through its registration.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <string>

namespace win32 {

// Starts creating an environment whose completion goes to `handler` (an environment-completed handler; the call
// takes its reference). False when no runtime could be found or started.
bool CreateEnvironment(const std::string& userDataFolder, IUnknown* handler);

// A version folder name of at least 86.0.616.0.
bool RuntimeVersionOk(const std::string& version);

}  // namespace win32
