// Names that both programs must agree on: the application group that holds the shared container,
// the log subsystems, the keychain access group, the transfers-changed notification and the
// default cache cap.
//
// Thread safety: constants only.
#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/ContainerLayout.hpp"

namespace corvane::CorvaneConstants {

// The container's folder is named after it, so it has its home with the container's layout.
inline constexpr std::string_view appGroup = platform::kAppGroupIdentifier;
// The log subsystem of the application and the extension, and that of the file provider daemon
// and its domain processes.
inline constexpr std::string_view subsystem = "com.pellmoorsoftware.corvane";
inline constexpr std::string_view daemonSubsystem = "com.pellmoorsoftware.corvane.fileproviderd";
// On Linux the Secret Service does not enforce access groups: any process of the same user can
// read an item. The group is still stored with every item so that both programs address the same
// one.
inline constexpr std::string_view keychainAccessGroup =
    "K2MW7QX4TB.com.pellmoorsoftware.corvane.shared";
// Posted without payload whenever transfer rows, the last error or the cache figures change.
inline constexpr std::string_view transfersChangedNotification =
    "com.pellmoorsoftware.corvane.transfers-changed";
// Cache cap, in MiB, of an account that has none of its own.
inline constexpr std::int64_t defaultCacheCapMB = 2048;

}  // namespace corvane::CorvaneConstants
