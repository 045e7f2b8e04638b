// The desktop portal's dialog for the viewer, loaded from its module when
// the user is asked for a file.
#include "dialog/dialog_service.hpp"
#include "modules/module_loader.hpp"

namespace velquor {
namespace {

void keepAnswer(void* context, velquor_dialog_outcome outcome, const char* text) {
    auto& answer = *static_cast<ServiceAnswer*>(context);
    switch (outcome) {
    case VELQUOR_DIALOG_CHOSEN: answer = std::string(text); break;
    case VELQUOR_DIALOG_CANCELLED: answer = std::nullopt; break;
    default: answer = std::unexpected(ServiceError{text, outcome == VELQUOR_DIALOG_UNREACHABLE});
    }
}

} // namespace

ServiceAnswer askPortal(const DialogRequest& request) {
    auto identity = loadModule("velquor-portal.so", "portal");
    // Without the module no portal can be asked, as without a session bus:
    // zenity is the other way to ask.
    if (!identity) return std::unexpected(ServiceError{"портал не загружен: " + identity.error(), true});
    const auto& module = *reinterpret_cast<const velquor_portal_module*>(*identity);
    ServiceAnswer answer = std::unexpected(ServiceError{"портал не ответил", false});
    const velquor_dialog_question question{request.title.c_str(), request.filterName.c_str(), request.pattern.c_str(),
                                           &answer, keepAnswer};
    module.ask(&question);
    return answer;
}

} // namespace velquor
