/*
 * Builds the errors a request reports: a fixed not-authenticated error, and the logged, recorded
 * and translated form of a failed request's error.
 */
#include "CorvaneProvider/detail/RequestSteps.hpp"

#include <string>

#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::detail {

std::exception_ptr notAuthenticated() {
    return std::make_exception_ptr(
        fp::FileProviderError(fp::FileProviderErrorCode::notAuthenticated));
}

std::exception_ptr failRequest(const Backend& backend, const platform::Logger& log,
                               std::string_view operation, std::exception_ptr error) {
    // A cancellation is returned unchanged and never reaches the health record.
    if (isCancellation(error)) {
        log.info("%{public}s cancelled", std::string(operation));
        return error;
    }
    log.error(std::string(operation) + " failed: %{public}s", fp::localizedDescription(error));
    backend.health->recordFailure(error);
    return asFileProviderError(error);
}

}  // namespace corvane::detail
