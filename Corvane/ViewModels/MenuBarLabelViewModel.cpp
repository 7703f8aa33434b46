#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"

namespace corvane::viewmodels {

MenuBarLabelViewModel::MenuBarLabelViewModel(Dependencies dependencies)
    : deps_(dependencies),
      transfersToken_(deps_.transfers.changed.connect([this] { changed.emit(); })),
      defaultsToken_(deps_.defaults.changed.connect([this] { changed.emit(); })) {}

MenuBarLabelViewModel::~MenuBarLabelViewModel() {
    deps_.transfers.changed.disconnect(transfersToken_);
    deps_.defaults.changed.disconnect(defaultsToken_);
}

app::MenuBarIcon MenuBarLabelViewModel::icon() const {
    return app::menuBarIcon(deps_.transfers.indicator(), app::showsActivity(deps_.defaults),
                            deps_.transfers.statusText());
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
