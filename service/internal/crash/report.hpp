// Writing the fatal report when the process dies: the handlers and the frames, by target.
#pragma once

#include "base/error.hpp"
#include "os/files/files.hpp"

namespace crash::report {

// Installs the handlers for unhandled exceptions, terminate and fatal signals, writing into the file as well as to
// standard error. One file at a time; the file must stay open until Remove.
base::Status Install(const files::File& file);
// Puts the earlier handlers back.
void Remove();

}  // namespace crash::report
