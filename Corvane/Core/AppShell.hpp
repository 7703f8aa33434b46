// What the models ask of the windowing side: modal alerts, bringing the application to the
// front and ending it. The GTK binding implements these; tests script them.
//
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

struct AlertContent {
    enum class Style { informational, critical };
    Style style = Style::informational;
    std::string message;
    std::string informative;
    // In order; empty means the toolkit's single default button.
    std::vector<std::string> buttons;
    // The answer of a window closed without a button; none: the last button's.
    std::optional<int> closeAnswer;
};

class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    // Shows the alert and returns at once; `answered` runs on the main thread with the index of
    // the chosen button (0 for the first or the default button). Called exactly once.
    virtual void present(const AlertContent& alert, std::function<void(int button)> answered) = 0;
};

class AppShell {
  public:
    virtual ~AppShell() = default;
    // Brings the application in front of the others.
    virtual void activate() = 0;
    // Asks the application to end after the current main-thread work.
    virtual void terminate() = 0;
};

}  // namespace corvane::app
