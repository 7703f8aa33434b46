// The steps that every task-based request of the extension shares. Internal to the extension.
#pragma once

#include <exception>
#include <string_view>

#include "CorvaneProvider/FileProviderExtension.hpp"

namespace corvane::detail {

std::exception_ptr notAuthenticated();

// The failure path: logs "<operation> failed: <description>" at error level, records the failure
// for the application when it is one to keep, and returns the error translated for the system.
// A cancellation is logged as such at info level, since nothing failed.
std::exception_ptr failRequest(const Backend& backend, const platform::Logger& log,
                               std::string_view operation, std::exception_ptr error);

}  // namespace corvane::detail
