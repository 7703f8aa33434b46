// The tray item's label: which of the five menu bar images shows, how bright, and what screen
// readers and the tooltip say. It follows the transfers model and the "showActivityInMenuBar"
// default, which the General settings write through the same UserDefaults object, and the
// problems the domain manager's status line names (StatusLine.hpp).
//
// Thread safety: main thread only. What it follows must outlive it; it stops listening when
// destroyed.
#pragma once

#include <string>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/DomainWatch.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Corvane/Core/Startup.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "Corvane/Core/UserDefaults.hpp"

namespace corvane::viewmodels {

class MenuBarLabelViewModel {
  public:
    struct Dependencies {
        app::TransfersModel& transfers;
        app::UserDefaults& defaults;
        // Whose status line may name a problem the icon then shows; none: transfers alone.
        app::DomainManager* domains = nullptr;
        // What the daemon answers of mounts and waiting files; none: not shown.
        app::DomainWatch* watch = nullptr;
    };

    explicit MenuBarLabelViewModel(Dependencies dependencies);
    ~MenuBarLabelViewModel();
    MenuBarLabelViewModel(const MenuBarLabelViewModel&) = delete;
    MenuBarLabelViewModel& operator=(const MenuBarLabelViewModel&) = delete;

    // "MenuBarIcon", "MenuBarIconUp", "MenuBarIconDown", "MenuBarIconBoth" or
    // "MenuBarIconAttention"; the plain one whenever activity is not to be shown.
    std::string imageName() const;
    // 0.75 while idle, 1.0 otherwise, with or without the activity badges.
    double opacity() const;
    // "Corvane: " and the status line.
    std::string accessibilityLabel() const;
    // What the tray host shows on hover: the same words as for screen readers.
    std::string tooltip() const;

    // Emitted whenever the transfers model or the defaults announce a change.
    app::Signal changed;

  private:
    app::MenuBarIcon icon() const;

    // Constant after construction.
    Dependencies deps_;
    app::Signal::Token transfersToken_;
    app::Signal::Token defaultsToken_;
    app::Signal::Token domainsToken_ = 0;
    app::Signal::Token watchToken_ = 0;
};

}  // namespace corvane::viewmodels
