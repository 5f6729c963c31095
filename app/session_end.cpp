// Log-off, shut-down and restarts for updates. After WM_ENDSESSION (ending) returns, Windows may
// end the process at any moment without WM_CLOSE or WM_DESTROY ("the session can end any time
// after all applications have returned from processing this message", WM_ENDSESSION): what is
// worth keeping is written before returning, and nothing waits for probes in flight.
#include "app/ui.h"
#include "geo/cache.h"

LRESULT OnQueryEndSession()
{
    // Nothing here needs the user's say: the lookups are saved at the end itself.
    return TRUE;
}

void OnEndSession(bool ending)
{
    if (!ending) return;
    StopEveryTool();
    // Lookups of a running geolocation list and of MTR, which never saves on its own. The save
    // replaces the file in one rename, so it is whole whenever the process is ended.
    SaveGeoCache();
}
