// The desktop portal's dialog as a module: libsystemd's D-Bus client comes
// with it, only for runs that ask for a file.
#include "dialog/dialog_service.hpp"

extern "C" [[gnu::visibility("default")]] velquor::ServiceAnswer velquorAskPortal(const velquor::DialogRequest& request) {
    return velquor::askPortal(request);
}
