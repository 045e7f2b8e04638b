/*
 * Names the picture forms, and finds a form by comparing those same names.
 */
#include "extraction/decoders.hpp"

namespace velquor {

std::string_view formKind(PictureForm form) {
    switch (form) {
    case PictureForm::png: return "png";
    case PictureForm::jpeg: return "jpeg";
    case PictureForm::tiff: return "tiff";
    }
    return {};
}

std::optional<PictureForm> formOfKind(std::string_view kind) {
    // A new form must be listed here too, or its name gives nullopt.
    for (const PictureForm form : {PictureForm::png, PictureForm::jpeg, PictureForm::tiff})
        if (formKind(form) == kind) return form;
    return std::nullopt;
}

} // namespace velquor
