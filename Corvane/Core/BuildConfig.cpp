#include "Corvane/Core/BuildConfig.hpp"

namespace corvane::app::BuildConfig {

std::string_view version() {
    return CORVANE_VERSION;
}
std::string_view updateHost() {
    return CORVANE_UPDATE_HOST;
}
std::string_view updatePublicKeyHex() {
    return CORVANE_UPDATE_PUBLIC_KEY;
}

}  // namespace corvane::app::BuildConfig
