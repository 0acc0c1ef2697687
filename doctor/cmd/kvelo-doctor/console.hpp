// The program's standard streams: raw bytes, and UTF-8 on a console.
#pragma once

namespace doctor {

// Windows: the streams pass bytes as they are (no line-end translation, so a parent reads exactly the JSON lines
// written) and a console shows UTF-8. Natively nothing to do.
void prepareStreams();

}  // namespace doctor
