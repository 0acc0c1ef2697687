// Until the event journal's check joins the core, a report of the reduced flavour gets no connection-drops row; the
// journal's code replaces this file with its own definition.
#include "service/internal/app/diag/events_hook.hpp"

namespace app {

void AddEventsCheck(Service&, ipc::Report&, int) {}

}  // namespace app
