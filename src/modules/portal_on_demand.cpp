// The desktop portal's dialog for the viewer, loaded from its module when
// the user is asked for a file.
#include "dialog/dialog_service.hpp"
#include "modules/module_loader.hpp"

namespace velquor {

ServiceAnswer askPortal(const DialogRequest& request) {
    using Ask = ServiceAnswer (*)(const DialogRequest&);
    auto entry = loadModuleEntry("velquor-portal.so", "velquorAskPortal");
    // Without the module no portal can be asked, as without a session bus:
    // zenity is the other way to ask.
    if (!entry) return std::unexpected(ServiceError{"портал не загружен: " + entry.error(), true});
    return reinterpret_cast<Ask>(*entry)(request);
}

} // namespace velquor
