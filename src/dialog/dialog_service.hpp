#pragma once

#include <expected>
#include <optional>
#include <string>

namespace velquor {

// What the program asks of a file-selection dialog: one existing file to
// open, shown with a title and a single named filter of one shell pattern.
struct DialogRequest {
    std::string title;
    std::string filterName;
    std::string pattern;
};

// Why a dialog service gave no path. `unreachable` says the service could
// not be reached at all (nothing was shown), so another one may be asked;
// once a service has taken the request its error is final.
struct ServiceError {
    std::string text;
    bool unreachable = false;
};

// A path, std::nullopt when the user cancelled, or the service's error.
using ServiceAnswer = std::expected<std::optional<std::string>, ServiceError>;

// The desktop portal's FileChooser on the session bus, asked through the
// portal's module, loaded when it is first needed (portal_on_demand.cpp).
ServiceAnswer askPortal(const DialogRequest& request);

// The same asked from this process: what the portal's module runs
// (portal_dialog.cpp), with libsystemd's D-Bus client.
ServiceAnswer askPortalOnTheBus(const DialogRequest& request);

// The zenity program, found on PATH.
ServiceAnswer askZenity(const DialogRequest& request);

} // namespace velquor
