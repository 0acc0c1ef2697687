// The process's set-up by system: output written byte for byte, and the request to stop (SIGTERM or SIGINT
// natively, a console control event on Windows).
#pragma once

namespace xray {

// Sets standard input and output to binary, and prepares the process to receive the stop request; call once,
// before any thread starts.
void PrepareProcess();
// Blocks until the request comes.
void WaitForStop();

}  // namespace xray
