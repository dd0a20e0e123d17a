// The header's name of the 1.0 release, for one more version.
#if defined(__GNUC__) || defined(_MSC_VER)
#pragma message("<updater_launcher.h> is deprecated: include <quorvanta/updater_launcher.h>")
#endif
#include <quorvanta/updater_launcher.h>
