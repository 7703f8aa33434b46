// Everything the application's models share, built once by main and handed down by reference:
// no model reaches for a global, so tests build their own context from fakes.
//
// Thread safety: the references are fixed after construction; each service states its own rule.
#pragma once

#include <filesystem>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/BundleInfo.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/NotificationSource.hpp"
#include "Corvane/Core/ProcessRunner.hpp"
#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Platform/Clock.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/SecretBackend.hpp"

namespace corvane::app {

struct AppContext {
    // The shared container's folder.
    std::filesystem::path container;
    // Where the application's own bundle lies and which version it is.
    BundleInfo bundle;
    const platform::Clock& clock;
    MainQueue& mainQueue;
    // Blocking work (requests, tool runs) leaves the main thread through it.
    WorkerThread& worker;
    UserDefaults& defaults;
    NotificationSource& notifications;
    ProcessRunner& processes;
    platform::HttpSession& http;
    platform::SecretBackend& secrets;
    AlertPresenter& alerts;
    AppShell& shell;
};

}  // namespace corvane::app
