#pragma once

namespace velquor {

// Loads the JPEG and TIFF decoders' modules at once instead of when a
// preview of their form turns up: for a program that is about to give up
// opening files. One that cannot be loaded is reported, as always, when a
// preview needs it.
void loadDecoderModulesNow();

} // namespace velquor
