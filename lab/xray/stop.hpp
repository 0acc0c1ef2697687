// Waiting for the request to stop: SIGTERM or SIGINT natively, a console control event on Windows.
#pragma once

namespace xray {

// Prepares the process to receive the request; call once, before any thread starts.
void PrepareStop();
// Blocks until the request comes.
void WaitForStop();

}  // namespace xray
