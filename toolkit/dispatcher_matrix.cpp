// The dispatcher's embedded Matrix sync loop (step 13 of `dispatcher run`).
#include "toolkit/dispatcher.h"

namespace korvo {

// The sync loop (matrixSyncer) belongs to the Matrix area, which starts it here with
// dispatcher.matrixCallback as its onMessage. Until then the dispatcher serves forge
// events and Matrix requests posted to /wakeup only.
void startDispatcherMatrixSync(Dispatcher&, const DispatcherMatrixSettings&, const Environment&) {}

}  // namespace korvo
