// Windows tells of sleep and wake-up through WM_POWERBROADCAST and of
// network changes through the network list manager; neither is listened to
// yet, so events come only through the test hook and the network counts as
// always there.
#include "platform/system_events.h"

namespace platform::detail {

void StartSystemWatcher() {}

}  // namespace platform::detail
