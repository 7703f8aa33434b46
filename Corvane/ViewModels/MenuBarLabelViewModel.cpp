/*
 * Forwards the change signals of the transfers model, the defaults and, when given, the domain
 * manager and the domain watch as its own `changed`. Each getter works the icon out again from the
 * shared status line and the activity default.
 */
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"

#include "Corvane/ViewModels/StatusLine.hpp"

namespace corvane::viewmodels {

// Each lambda captures this, so the destructor undoes every connection made here. The optional
// sources get a token only when their pointer is set, and the destructor tests the same pointers.
MenuBarLabelViewModel::MenuBarLabelViewModel(Dependencies dependencies)
    : deps_(dependencies),
      transfersToken_(deps_.transfers.changed.connect([this] { changed.emit(); })),
      defaultsToken_(deps_.defaults.changed.connect([this] { changed.emit(); })) {
    if (deps_.domains != nullptr) {
        domainsToken_ = deps_.domains->changed.connect([this] { changed.emit(); });
    }
    if (deps_.watch != nullptr) {
        watchToken_ = deps_.watch->changed.connect([this] { changed.emit(); });
    }
}

MenuBarLabelViewModel::~MenuBarLabelViewModel() {
    deps_.transfers.changed.disconnect(transfersToken_);
    deps_.defaults.changed.disconnect(defaultsToken_);
    if (deps_.domains != nullptr) {
        deps_.domains->changed.disconnect(domainsToken_);
    }
    if (deps_.watch != nullptr) {
        deps_.watch->changed.disconnect(watchToken_);
    }
}

// Without a domain manager no status message is passed, so the line comes from the transfers and
// the watch alone.
app::MenuBarIcon MenuBarLabelViewModel::icon() const {
    const auto line = statusLine(
        deps_.transfers,
        deps_.domains != nullptr ? deps_.domains->statusMessage() : std::optional<std::string>(),
        deps_.watch);
    return app::menuBarIcon(line.indicator, app::showsActivity(deps_.defaults), line.text);
}

std::string MenuBarLabelViewModel::imageName() const {
    return icon().imageName;
}

double MenuBarLabelViewModel::opacity() const {
    return icon().opacity;
}

std::string MenuBarLabelViewModel::accessibilityLabel() const {
    return icon().accessibilityLabel;
}

std::string MenuBarLabelViewModel::tooltip() const {
    return accessibilityLabel();
}

}  // namespace corvane::viewmodels
