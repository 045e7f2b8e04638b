// The desktop portal's dialog as a module: libsystemd's D-Bus client comes
// with it, only for runs that ask for a file.
#include "dialog/dialog_service.hpp"
#include "modules/module_interface.h"

namespace {

void ask(const velquor_dialog_question* question) {
    const velquor::ServiceAnswer answer =
        velquor::askPortalOnTheBus({question->title, question->filter_name, question->pattern});
    if (answer && *answer) question->answer(question->context, VELQUOR_DIALOG_CHOSEN, (*answer)->c_str());
    else if (answer) question->answer(question->context, VELQUOR_DIALOG_CANCELLED, "");
    else
        question->answer(question->context,
                         answer.error().unreachable ? VELQUOR_DIALOG_UNREACHABLE : VELQUOR_DIALOG_FAILED,
                         answer.error().text.c_str());
}

const velquor_portal_module kModule{{VELQUOR_MODULE_INTERFACE, VELQUOR_BUILD_ID, "portal"}, ask};

} // namespace

extern "C" [[gnu::visibility("default")]] const velquor_module_identity* velquor_module() { return &kModule.identity; }
