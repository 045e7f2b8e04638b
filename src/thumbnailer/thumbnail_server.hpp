#pragma once
// velquor-thumbnailer --serve: one thumbnailer for as long as a file
// manager's worker runs (KDE's thumbnail worker asks its plugin for drawing
// after drawing), so that the worker pays for starting a program once, not
// for every drawing. Each drawing is still decoded by a confined child of
// its own, as in the one-shot modes, within the same limits.

namespace velquor {

// Answers the requests arriving on `socket` (serve_protocol.hpp) one after
// another until it is closed: each drawing's thumbnail made by
// thumbnailConfined, or the reason there is none. Ends with the worker that
// started it (PR_SET_PDEATHSIG), and at once when that worker has already
// gone. A request out of form is answered with why, then the run ends with
// that line (status 1). Returns the exit status.
int serveThumbnails(int socket);

} // namespace velquor
