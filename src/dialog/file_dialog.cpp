#include "dialog/file_dialog.hpp"

#include "common/display_choice.hpp"
#include "dialog/dialog_service.hpp"

namespace velquor {

// The desktop's file chooser portal serves the dialog on GNOME, KDE and
// wlroots desktops, on X11 and Wayland alike. Only when no portal can be
// reached at all is zenity asked instead; a portal that took the request
// has the last word. On an X display of another host (ssh -X) the portal,
// reached through this machine's session bus, would show the dialog on this
// machine's desktop, where the user is not: zenity shows it on the display
// the window goes to.
std::expected<std::optional<std::string>, std::string> chooseDrawing() {
    const DialogRequest request{
        .title = "Выберите CDR файл",
        .filterName = "CorelDRAW files",
        .pattern = "*.cdr",
    };

    const DisplayEnvironment environment = DisplayEnvironment::current();
    const ServiceAnswer portal =
        chooseDisplay(environment).remoteX11
            ? std::unexpected(
                  ServiceError{"file chooser portal: not asked for the remote X display " + environment.display, true})
            : askPortal(request);
    if (portal) return std::move(*portal);
    if (!portal.error().unreachable) return std::unexpected(std::move(portal.error().text));

    auto zenity = askZenity(request);
    if (zenity) return std::move(*zenity);
    if (!zenity.error().unreachable) return std::unexpected(std::move(zenity.error().text));
    return std::unexpected(portal.error().text + "; " + zenity.error().text);
}

} // namespace velquor
